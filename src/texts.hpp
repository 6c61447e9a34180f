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

// Keeping the computer awake (the reason shown by the system's sleep inhibitor list).
inline constexpr std::string_view stayAwakeReason = "Ready for Pomsy backups from the iPhone";
inline constexpr std::string_view receivingReason = "Receiving a Pomsy backup";

// Update check failures (manual checks only).
inline constexpr std::string_view updateSiteUnreachable =
    "Couldn't reach the update site. Check the internet connection and try again.";
inline constexpr std::string_view updateAnswerNotUnderstood =
    "The update site gave an answer Pomsy Ferrow doesn't understand.";

// Visibility warning: phones can't see this computer. There is no per-app network permission
// here, so the banner offers "Check again" but no settings button.
inline constexpr std::string_view hiddenTitle = "iPhones can't find this computer";
inline constexpr std::string_view hiddenBlocked =
    "This computer is blocking Pomsy Ferrow from your home network: the Avahi service isn't running. "
    "Start the Avahi service (avahi-daemon); Pomsy Ferrow shows up on its own once it runs.";
inline constexpr std::string_view hiddenNotSeen =
    "Pomsy Ferrow isn't showing up on your home network yet. Check that the Avahi service is running "
    "and that the firewall lets mDNS (UDP port 5353) and Pomsy Ferrow's connections through, then "
    "check again.";
inline constexpr std::string_view hiddenCheckAgain = "Check again";

// The home model: status line, activity lines and notifications. A name or file is inserted where
// a text ends or begins with a space.
inline constexpr std::string_view statusStarting = "Starting…";
inline constexpr std::string_view statusCouldntListen = "Pomsy Ferrow couldn't start listening: ";
inline constexpr std::string_view statusReadyToPair = "Ready. Pair your iPhone to start.";
inline constexpr std::string_view statusWaiting = "Ready. Waiting for your iPhone on this network.";
inline constexpr std::string_view statusReceivingFrom = "Receiving from ";  // + name + ": " + file
inline constexpr std::string_view activityPairedWith = "Paired with ";      // + name
inline constexpr std::string_view activityConnected = " connected";         // name +
inline constexpr std::string_view activityUnpairedItself = " unpaired itself. Its backups stay in the folder.";
inline constexpr std::string_view notifyUnpairedTitle = "Unpaired";
inline constexpr std::string_view notifyUnpairedBody =
    " unpaired itself from Pomsy Ferrow. Its backups stay in the folder.";  // name +
inline constexpr std::string_view activityLoginItemFailed = "Couldn't change Open at Login: ";  // + description
inline constexpr std::string_view activityRemoved = "Removed ";  // + name + activityRemovedEnd
inline constexpr std::string_view activityRemovedEnd =
    ". Its backups stay in the folder. The iPhone is told next time it connects.";
// The name phones see when the system gives this computer no name at all.
inline constexpr std::string_view fallbackHomeName = "Linux";

// The app without its window (a service's journal reads these lines).
inline constexpr std::string_view headlessNoWindow =
    "The Pomsy Ferrow window isn't available in this build yet; running without it.";
inline constexpr std::string_view headlessScanCode = "Scan this code with Pomsy on your iPhone:";

}  // namespace quen::texts
