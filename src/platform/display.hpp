#pragma once
// Whether a graphical display can be reached: the window app starts only then (a display named in
// the environment that does not answer would end a Qt application at once).
#include <optional>
#include <string>

namespace quen::platform {

// The display the environment names and that accepts a connection: WAYLAND_DISPLAY (a socket in
// XDG_RUNTIME_DIR, or an absolute path), else DISPLAY (":N" is the local socket /tmp/.X11-unix/XN,
// "host:N" TCP port 6000 + N). None when neither is set or nothing answers.
std::optional<std::string> reachableDisplay();

}  // namespace quen::platform
