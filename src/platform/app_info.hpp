#pragma once
// Facts about the app itself.
#include <string>

namespace quen::platform {

// The app's version string (the project version the build was made with), "" when unknown.
std::string version();

}  // namespace quen::platform
