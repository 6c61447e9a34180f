#pragma once
// Facts about the app itself, fixed when the program is built.
#include <string>

namespace quen::platform {

// The app's version string (the project version the build was made with), "" when unknown.
std::string version();

// Whether this program may fetch its update feed and archives over plain http from 127.0.0.1 and
// localhost. Only the test builds of the program (tests/app/CMakeLists.txt), which put their own
// version and this answer in place of this file's, say yes; the app never does.
bool allowsLoopbackHttp();

}  // namespace quen::platform
