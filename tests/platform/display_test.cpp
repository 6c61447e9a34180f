// Whether the display the environment names answers: the window app starts only then.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/display.hpp"
#include "support/temp_folder.hpp"

namespace quen::platform {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value clears the variable. The old value is copied because setenv may invalidate the
  // pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which is different from set to an empty string.
  std::optional<std::string> old_;
};

TEST(Display, OnlyADisplayThatAnswersCounts) {
  test::TempFolder temp;
  std::string socketPath = (temp / "wayland-test").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the limit of one byte less keep the path NUL-terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody accepts: connecting to a listening Unix socket succeeds while its backlog has room.
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    const char* what;
    const char* wayland;
    const char* runtime;
    const char* x11;
    bool reachable;
  };
  // Kept in a variable because the cases hold pointers into it.
  std::string tempDir = temp.path().string();
  const Case cases[] = {
      {"nothing named", nullptr, nullptr, nullptr, false},
      {"an X display nobody serves", nullptr, nullptr, ":4711", false},
      {"not a display name", nullptr, nullptr, "nonsense", false},
      {"a Wayland socket that listens", "wayland-test", tempDir.c_str(), nullptr, true},
      {"the same by its full path", socketPath.c_str(), nullptr, nullptr, true},
      {"a Wayland name without a socket, and no X", "wayland-9", tempDir.c_str(), nullptr, false},
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared for each case, so the display of the session running
    // the tests can't answer instead.
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv x11("DISPLAY", c.x11);
    EXPECT_EQ(reachableDisplay().has_value(), c.reachable) << c.what;
  }
  ::close(listener);
}

}  // namespace
}  // namespace quen::platform
