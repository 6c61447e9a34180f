// Test builds of the program compile this file again with their own POMSY_VERSION and
// POMSY_ALLOW_LOOPBACK_HTTP and link it ahead of this library; both functions must stay in this
// one file so that the library's copy is then left out whole.
#include "platform/app_info.hpp"

#ifndef POMSY_VERSION
#define POMSY_VERSION ""
#endif
#ifndef POMSY_ALLOW_LOOPBACK_HTTP
#define POMSY_ALLOW_LOOPBACK_HTTP 0
#endif

namespace quen::platform {

std::string version() { return POMSY_VERSION; }

bool allowsLoopbackHttp() { return POMSY_ALLOW_LOOPBACK_HTTP != 0; }

}  // namespace quen::platform
