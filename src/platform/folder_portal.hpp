#pragma once
// The desktop's own folder chooser, through the XDG desktop portal: FileChooser.OpenFile on the
// session bus, whose answer comes later as the Response signal of a request object. The portal
// is another program: its answer is read as outside input (a local folder as a file:// URI, or
// a clear error).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_loop.hpp"

namespace quen::platform {

struct PortalFolderQuestion {
  std::string title;                     // the chooser window's title
  std::string acceptLabel;               // its confirm button
  std::filesystem::path currentFolder;   // where it opens; empty: where the portal likes
  std::string parentWindow;              // "x11:<hex id>", "wayland:<handle>" or "" (none)
};

struct PortalFolderAnswer {
  enum class Kind {
    chosen,     // `folder` is the folder the user chose
    cancelled,  // the user closed the chooser without choosing
    noPortal,   // no portal chooser here (no portal, no FileChooser, or it refused the call)
    failed,     // the chooser ended without a usable folder: `why` says what happened
  };
  Kind kind = Kind::noPortal;
  std::filesystem::path folder;
  std::string why;
};

// A chooser being shown. Destroying it closes the chooser if it is still open; no answer comes
// afterwards.
class PortalFolderChooser {
 public:
  virtual ~PortalFolderChooser() = default;
};

// Asks the portal for a folder without waiting: the bus is served on a thread of its own, and
// `done` runs once on `loop` with the answer (unless the returned object is gone by then).
std::unique_ptr<PortalFolderChooser> choosePortalFolder(PortalFolderQuestion question, std::shared_ptr<MainLoop> loop,
                                                        std::function<void(PortalFolderAnswer)> done);

// The local folder a portal's file:// URI names (percent-decoded, absolute, lexically normal);
// empty with `why` set when the URI is anything else: another scheme, another host, a relative
// or over-long path, a broken %-escape, a NUL byte, a query or a fragment.
std::filesystem::path localFolderOfUri(std::string_view uri, std::string& why);

}  // namespace quen::platform
