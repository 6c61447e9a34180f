#include "platform/opener.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child_start.hpp"
#include "platform/platform_error.hpp"

namespace quen::platform {

void spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw OpenError("Nothing to start.");
  // The child must not write into whatever our standard input and output are.
  auto started = ChildStart().discard(1).discard(2).start(argv, true);
  if (!started) throw OpenError(argv[0] + " couldn't be started: " + std::strerror(started.error) + ".");
  pid_t pid = started.pid;
  // Reap the child whenever it ends, without holding up the caller.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void XdgOpener::openFolder(const std::filesystem::path& folder) {
  auto target = folder.is_absolute() ? folder : std::filesystem::absolute(folder);
  spawnDetached({"xdg-open", target.string()});
}

void XdgOpener::openAddress(std::string_view address) {
  // Only addresses with a scheme: anything else could be read as an option or a file.
  auto colon = address.find(':');
  if (address.empty() || address[0] == '-' || colon == std::string_view::npos || colon == 0)
    throw OpenError("Not an address: " + std::string(address));
  spawnDetached({"xdg-open", std::string(address)});
}

void FakeOpener::openFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  opened_.push_back(folder.string());
}

void FakeOpener::openAddress(std::string_view address) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(address);
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<Opener> makeSystemOpener() { return std::make_shared<XdgOpener>(); }

}  // namespace quen::platform
