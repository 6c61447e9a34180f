// The portal's folder chooser. One thread per chooser holds its own session-bus connection: it
// asks FileChooser.OpenFile, waits for the request's Response (or for the portal to leave, or for
// the chooser to be dropped, which closes the request) and hands the answer to the main loop.
#include "platform/folder_portal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sd_bus.hpp"
#include "texts.hpp"

namespace quen::platform {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* chooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";

// Bounds on what the portal may send back: a folder path the system can use, a few URIs.
constexpr std::size_t maxPathBytes = 4095;
constexpr std::size_t maxUriBytes = 3 * maxPathBytes + 64;
constexpr std::size_t maxUris = 16;
// The longest the portal may take to start and to take the call.
constexpr std::uint64_t startTimeoutUsec = 10'000'000;

using Kind = PortalFolderAnswer::Kind;

PortalFolderAnswer answer(Kind kind, std::string why = {}, std::filesystem::path folder = {}) {
  PortalFolderAnswer a;
  a.kind = kind;
  a.why = std::move(why);
  a.folder = std::move(folder);
  return a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The request object's path the portal will use for our token (the sender's unique name without
// its ':' and with '.' as '_').
std::string requestPath(std::string_view uniqueName, std::string_view token) {
  std::string sender(uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0));
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(portalPath) + "/request/" + sender + "/" + std::string(token);
}

std::string newToken() {
  std::random_device random;
  return "pomsy" + std::to_string(random() % 1000000000u);
}

// What one chooser shares between its thread and its owner. Dropping wakes the thread at once.
struct Shared {
  std::atomic<bool> dropped{false};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
  void drop() {
    dropped = true;
    std::uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
};

// How long to sleep until the bus has something to do: sd-bus's own deadline, if any, in ms.
int busTimeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= nowUsec) return 0;
  return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, 60'000));
}

// The thread's side: the connection, the request and its answer.
class Conversation {
 public:
  Conversation(PortalFolderQuestion question, std::shared_ptr<Shared> shared)
      : question_(std::move(question)), shared_(std::move(shared)) {}

  PortalFolderAnswer run() {
    bus_ = bus::openSession();
    if (!bus_) return answer(Kind::noPortal);
    // Off the window's thread: a portal started on demand may take a few seconds to come.
    sd_bus_set_method_call_timeout(bus_.get(), startTimeoutUsec);
    // Asking for the chooser's version starts a portal that is started on demand; then the
    // portal's own connection is known, and the Response must come from it and nobody else.
    if (!hasChooser()) return answer(Kind::noPortal);
    auto owner = portalOwner();
    if (!owner) return answer(Kind::noPortal);
    portalOwner_ = *owner;
    if (!watchPortalLeaving()) return answer(Kind::noPortal);

    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) < 0 || !unique) return answer(Kind::noPortal);
    auto token = newToken();
    // Listened for before the call, so an answer that comes at once is not missed.
    if (!listenOn(requestPath(unique, token))) return answer(Kind::noPortal);
    auto handle = openFile(token);
    if (!handle) return answer(Kind::noPortal);
    if (*handle != request_) {
      // An older portal chose its own path.
      if (!listenOn(*handle)) return answer(Kind::noPortal);
    }

    while (!result_) {
      if (shared_->dropped) {
        closeRequest();
        return answer(Kind::cancelled);
      }
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return answer(Kind::failed, std::string(texts::ui::chooserGone));
      if (r > 0) continue;
      // Asleep until the bus or the owner has something to say.
      int events = sd_bus_get_events(bus_.get());
      if (events < 0) return answer(Kind::failed, std::string(texts::ui::chooserGone));
      pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0}, {shared_->wake, POLLIN, 0}};
      if (::poll(fds, shared_->wake >= 0 ? 2 : 1, shared_->wake >= 0 ? busTimeoutMs(bus_.get()) : 100) < 0 &&
          errno != EINTR)
        return answer(Kind::failed, std::string(texts::ui::chooserGone));
    }
    return *result_;
  }

 private:
  std::optional<std::string> portalOwner() {
    bus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &error.value, &reply, "s", portalName) < 0)
      return std::nullopt;
    bus::MessagePtr owned(reply);
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0 || !name || !*name) return std::nullopt;
    return std::string(name);
  }

  // Whether the portal has a FileChooser (its "version" property answers).
  bool hasChooser() {
    bus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_.get(), portalName, portalPath, "org.freedesktop.DBus.Properties", "Get", &error.value,
                           &reply, "ss", chooserInterface, "version") < 0)
      return false;
    sd_bus_message_unref(reply);
    return true;
  }

  bool watchPortalLeaving() {
    return sd_bus_match_signal(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", &Conversation::onOwnerChanged, this) >= 0;
  }

  bool listenOn(const std::string& path) {
    request_ = path;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_.get(), &slot, portalOwner_.c_str(), path.c_str(), requestInterface, "Response",
                            &Conversation::onResponse, this) < 0)
      return false;
    slots_.push_back(SlotPtr(slot));
    return true;
  }

  // The call itself; the request's path, or none when the portal refused.
  std::optional<std::string> openFile(const std::string& token) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &m, portalOwner_.c_str(), portalPath, chooserInterface, "OpenFile") < 0)
      return std::nullopt;
    bus::MessagePtr call(m);
    if (sd_bus_message_append(call.get(), "ss", question_.parentWindow.c_str(), question_.title.c_str()) < 0)
      return std::nullopt;
    if (sd_bus_message_open_container(call.get(), 'a', "{sv}") < 0) return std::nullopt;
    bool ok = appendOption(call.get(), "handle_token", "s", token.c_str()) &&
              appendOption(call.get(), "modal", "b", 1) && appendOption(call.get(), "directory", "b", 1) &&
              appendOption(call.get(), "multiple", "b", 0);
    if (ok && !question_.acceptLabel.empty())
      ok = appendOption(call.get(), "accept_label", "s", question_.acceptLabel.c_str());
    if (ok && !question_.currentFolder.empty()) {
      // A byte string ending in NUL, as the portal expects a file name.
      const auto& folder = question_.currentFolder.native();
      std::vector<std::uint8_t> bytes(folder.begin(), folder.end());
      bytes.push_back(0);
      ok = sd_bus_message_open_container(call.get(), 'e', "sv") >= 0 &&
           sd_bus_message_append(call.get(), "s", "current_folder") >= 0 &&
           sd_bus_message_open_container(call.get(), 'v', "ay") >= 0 &&
           sd_bus_message_append_array(call.get(), 'y', bytes.data(), bytes.size()) >= 0 &&
           sd_bus_message_close_container(call.get()) >= 0 && sd_bus_message_close_container(call.get()) >= 0;
    }
    if (!ok || sd_bus_message_close_container(call.get()) < 0) return std::nullopt;

    bus::Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus_.get(), call.get(), startTimeoutUsec, &error.value, &reply) < 0) return std::nullopt;
    bus::MessagePtr answered(reply);
    const char* handle = nullptr;
    if (sd_bus_message_read(reply, "o", &handle) < 0 || !handle) return std::nullopt;
    return std::string(handle);
  }

  template <class Value>
  static bool appendOption(sd_bus_message* m, const char* key, const char* type, Value value) {
    return sd_bus_message_append(m, "{sv}", key, type, value) >= 0;
  }

  void closeRequest() {
    if (request_.empty()) return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &m, portalOwner_.c_str(), request_.c_str(), requestInterface,
                                       "Close") < 0)
      return;
    bus::MessagePtr call(m);
    sd_bus_message_set_expect_reply(call.get(), 0);
    sd_bus_send(bus_.get(), call.get(), nullptr);
  }

  static int onOwnerChanged(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<Conversation*>(user);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name || !after) return 0;
    if (self->portalOwner_ == name && !*after && !self->result_)
      self->result_ = answer(Kind::failed, std::string(texts::ui::chooserGone));
    return 0;
  }

  static int onResponse(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<Conversation*>(user);
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    // Only the portal's own connection answers, and only on our request.
    if (!sender || self->portalOwner_ != sender || !path || self->request_ != path || self->result_) return 0;
    self->result_ = readResponse(m);
    return 0;
  }

  // Response(u response, a{sv} results): 0 chosen (results["uris"], an array of file:// URIs),
  // 1 cancelled, anything else ended in some other way.
  static PortalFolderAnswer readResponse(sd_bus_message* m) {
    std::uint32_t response = 2;
    if (sd_bus_message_read(m, "u", &response) < 0) return answer(Kind::failed, std::string(texts::ui::chooserEnded));
    if (response == 1) return answer(Kind::cancelled);
    if (response != 0) return answer(Kind::failed, std::string(texts::ui::chooserEnded));
    std::optional<std::string> first;
    std::size_t count = 0;
    bool sawUris = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
      return answer(Kind::failed, std::string(texts::ui::chooserNoFolder));
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      const char* contents = nullptr;
      char type = 0;
      bool isUris = key && std::strcmp(key, "uris") == 0 && sd_bus_message_peek_type(m, &type, &contents) > 0 &&
                    contents && std::strcmp(contents, "as") == 0;
      if (isUris && !sawUris && sd_bus_message_enter_container(m, 'v', "as") > 0) {
        sawUris = true;
        if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
          const char* uri = nullptr;
          while (sd_bus_message_read(m, "s", &uri) > 0) {
            if (++count > maxUris) break;
            if (!first && uri) first = uri;
          }
          if (count > maxUris) return answer(Kind::failed, std::string(texts::ui::chooserTooMany));
          sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        break;
      }
      sd_bus_message_exit_container(m);
    }
    if (!first) return answer(Kind::failed, std::string(texts::ui::chooserNoFolder));
    std::string why;
    auto folder = localFolderOfUri(*first, why);
    if (folder.empty()) return answer(Kind::failed, why);
    return answer(Kind::chosen, {}, std::move(folder));
  }

  struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
  };
  using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

  PortalFolderQuestion question_;
  std::shared_ptr<Shared> shared_;
  bus::BusPtr bus_;
  std::string portalOwner_;
  std::string request_;
  std::vector<SlotPtr> slots_;
  std::optional<PortalFolderAnswer> result_;
};

class ThreadChooser final : public PortalFolderChooser {
 public:
  ThreadChooser(PortalFolderQuestion question, std::shared_ptr<MainLoop> loop,
                std::function<void(PortalFolderAnswer)> done)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([question = std::move(question), loop = std::move(loop), done = std::move(done),
                           shared = shared_]() mutable {
      auto result = Conversation(std::move(question), shared).run();
      if (shared->dropped) return;
      loop->post([shared, done = std::move(done), result = std::move(result)] {
        if (!shared->dropped && done) done(result);
      });
    });
  }
  ~ThreadChooser() override {
    shared_->drop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PortalFolderChooser> choosePortalFolder(PortalFolderQuestion question, std::shared_ptr<MainLoop> loop,
                                                        std::function<void(PortalFolderAnswer)> done) {
  return std::make_unique<ThreadChooser>(std::move(question), std::move(loop), std::move(done));
}

std::filesystem::path localFolderOfUri(std::string_view uri, std::string& why) {
  why.clear();
  auto refuse = [&](std::string_view reason) {
    why = reason;
    return std::filesystem::path();
  };
  if (uri.size() > maxUriBytes) return refuse(texts::ui::chooserTooLong);
  constexpr std::string_view scheme = "file://";
  if (!startsWithNoCase(uri, scheme)) {
    // Another scheme, or no scheme at all (a bare or relative path).
    return refuse(uri.find("://") != std::string_view::npos ? texts::ui::chooserNotLocal : texts::ui::chooserBadAddress);
  }
  auto rest = uri.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse(texts::ui::chooserBadAddress);
  auto host = rest.substr(0, slash);
  constexpr std::string_view localhost = "localhost";
  if (!host.empty() && !(host.size() == localhost.size() && startsWithNoCase(host, localhost)))
    return refuse(texts::ui::chooserNotLocal);
  auto encoded = rest.substr(slash);
  if (encoded.find_first_of("?#") != std::string_view::npos) return refuse(texts::ui::chooserBadAddress);
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return refuse(texts::ui::chooserBadAddress);
      int high = hexValue(encoded[i + 1]), low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return refuse(texts::ui::chooserBadAddress);
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return refuse(texts::ui::chooserBadAddress);
    path.push_back(c);
  }
  if (path.size() > maxPathBytes) return refuse(texts::ui::chooserTooLong);
  auto folder = std::filesystem::path(path).lexically_normal();
  if (!folder.is_absolute()) return refuse(texts::ui::chooserBadAddress);
  // "/a/b/" and "/a/b" are the same folder.
  if (folder.has_parent_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

}  // namespace quen::platform
