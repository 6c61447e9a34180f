#pragma once
// Every text this system shows to its user, in one place so the wording can be reviewed together.
// Texts that a phone or a stored file relies on (message types, reasons, file names) are not here.
#include <string_view>

namespace quen::texts {

inline constexpr std::string_view appName = "Pomsy Ferrow";

// Receiver problems (followed by the error's description).
inline constexpr std::string_view stoppedListening = "Pomsy Ferrow stopped listening: ";
// Name used for a phone that has not said who it is yet.
inline constexpr std::string_view unknownPhone = "iPhone";

}  // namespace quen::texts
