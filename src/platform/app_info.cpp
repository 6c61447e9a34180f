#include "platform/app_info.hpp"

#ifndef POMSY_VERSION
#define POMSY_VERSION ""
#endif

namespace quen::platform {

std::string version() { return POMSY_VERSION; }

}  // namespace quen::platform
