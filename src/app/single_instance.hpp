#pragma once
// One running Pomsy Ferrow per user. The first start claims an exclusive lock and listens on a
// local socket beside it; a later start finds the lock taken and hands its wish over through the
// socket instead of starting a second receiver (two apps writing the same phones.json can lose
// pairings). The claim is made before the app reads or writes any of its files.
//
// Where: $XDG_RUNTIME_DIR when it is a folder of this user that no one else may enter (the user's
// private run-time folder), else the app's folder in the configuration folder, made private. The
// lock and socket names carry a short key of the configuration and data folders, so one user's app
// is one app however it is started, while tests that give the app their own folders do not meet
// each other. Both ends only talk to a process of the same user (SO_PEERCRED), and a later start
// prints only printable text of what it is told (instance_exchange.hpp).
//
// The running app reads the requests of several later starts side by side (a bounded number, each
// for a short time), so later starts that say nothing delay no one.
//
// For the window app: requests from later starts arrive through SingleInstance::serve() as an
// InstanceRequest and a reply, on the main loop. InstanceRequests (instance_requests.hpp) answers
// them for both modes and calls its onRequest hook, where the window shows itself.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "app/instance_exchange.hpp"
#include "platform/instance_lock.hpp"
#include "platform/main_loop.hpp"

namespace quen {

// The running app's answer to one request: lines that the later start prints on its standard
// output, then the exit status it ends with. Callable from any thread; everything after finish()
// is dropped. A reply dropped unfinished finishes with status 1.
class InstanceReply {
 public:
  explicit InstanceReply(int fd) : fd_(fd) {}
  ~InstanceReply();
  InstanceReply(const InstanceReply&) = delete;
  InstanceReply& operator=(const InstanceReply&) = delete;

  void line(std::string_view text);
  void finish(int exitStatus);
  bool finished() const;
  // Hands the connection over, unfinished, to whoever goes on with it (the swap of an update,
  // which tells the outcome once the new version answers): a copy of its descriptor, which the
  // caller owns; the reply itself is finished from now on and writes nothing more. -1 when it was
  // finished already or the descriptor can't be copied.
  int handOff();

 private:
  mutable std::mutex mutex_;
  int fd_;
};

using InstanceRequestHandler = std::function<void(InstanceRequest, std::shared_ptr<InstanceReply>)>;

// How the running app reads requests: at most `clients` later starts at a time, each given
// `requestWait` seconds for its request line; a later start that comes while all places are taken
// takes the place of the one that has waited longest.
struct RequestLimits {
  double requestWait = 2;
  std::size_t clients = 8;
};

class SingleInstance {
 public:
  // Another app holds the claim.
  struct Running {
    pid_t pid = 0;  // its process id as it wrote it down; 0 when unknown
    std::filesystem::path socket;
  };

  // The folder of the lock and the socket (see above), and the key of this user's folders.
  static std::filesystem::path defaultFolder();
  static std::string folderKey(const std::filesystem::path& configFolder, const std::filesystem::path& dataFolder);
  // Where this user's running app answers later starts (the socket claim() makes).
  static std::filesystem::path socketFile();

  // Claims being the one running app: the lock "pomsy-ferrow-<key>.lock" in `folder` (created
  // when missing, and made private) and, beside it, the socket "pomsy-ferrow-<key>.sock". When
  // another app holds the lock: who it is. Throws platform::PlatformError when the folder belongs to
  // another user, or the lock file cannot be opened or is no file of this user. A socket
  // that cannot be bound leaves the claim held but unreachable (later starts then fail).
  static std::variant<std::unique_ptr<SingleInstance>, Running> claim(const std::filesystem::path& folder,
                                                                      const std::string& key);
  // The same for this user's folders.
  static std::variant<std::unique_ptr<SingleInstance>, Running> claim();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later starts: each request is handed to `handler` on `loop`, in the order
  // they came. Requests that come before serve() wait in the socket's queue. Call once.
  void serve(std::shared_ptr<MainLoop> loop, InstanceRequestHandler handler, RequestLimits limits = {});

 private:
  SingleInstance(platform::FileLock lock, std::unique_ptr<platform::LocalListener> listener);
  void acceptLoop();
  void takeRequest(int fd, std::string_view line);

  platform::FileLock lock_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::shared_ptr<MainLoop> loop_;
  InstanceRequestHandler handler_;
  RequestLimits limits_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The later start's side: asks the running app and copies its lines, made printable, to `out`. The
// exit status the running app gave; none when the hand-over failed (nobody answered, the process
// that answered belongs to another user, or the answer broke off).
std::optional<int> handOver(const SingleInstance::Running& running, InstanceRequest request, std::ostream& out);

}  // namespace quen
