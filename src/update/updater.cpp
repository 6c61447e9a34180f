#include "update/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "link/crypto.hpp"
#include "link/json_rules.hpp"
#include "update/release_signature.hpp"
#include "texts.hpp"

#ifndef POMSY_UPDATE_HOST
#error "POMSY_UPDATE_HOST must name the host of the built-in update feed"
#endif

namespace quen {

bool Updater::State::operator==(const State& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::idle:
    case Kind::checking:
      return true;
    case Kind::upToDate:
      return date == other.date;
    case Kind::available:
    case Kind::installing:
      return update == other.update;
    case Kind::downloading:
      return update == other.update && fraction == other.fraction;
    case Kind::failed:
      return text == other.text && update == other.update;
  }
  return false;
}

// ---- feed and versions

namespace update {

namespace {

std::size_t countCharacters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;  // every byte that does not continue a UTF-8 sequence
  return n;
}

std::string lowerAscii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(separator);
    auto piece = text.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::int64_t component(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;  // too large for 64 bits
  return value;
}

}  // namespace

std::vector<std::int64_t> versionComponents(std::string_view version) {
  auto release = split(version, '+');
  if (release.empty()) return {};
  std::vector<std::int64_t> out;
  for (auto piece : split(release.front(), '.')) out.push_back(component(piece));
  return out;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  auto a = versionComponents(candidate);
  auto b = versionComponents(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::int64_t x = i < a.size() ? a[i] : 0;
    std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string assetKey(std::string_view machine) { return "linux-" + std::string(machine); }

std::string thisMachine() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  return name.machine;
}

Updater::Update readFeed(std::string_view body, std::string_view assetKey) {
  Updater::Update u;
  try {
    Json feed = json::expectObject(json::parse(asBytes(body)));
    u.version = json::required<std::string>(feed, "version");
    u.build = json::optional<std::int64_t>(feed, "build").value_or(0);
    u.notes = json::optional<std::string>(feed, "notes").value_or("");
    auto archive = feed.find(std::string(assetKey));
    if (archive == feed.end() || archive->is_null()) throw FeedError("the feed has no archive for this machine");
    const Json& asset = json::expectObject(*archive);
    u.url = json::required<std::string>(asset, "url");
    u.sha256 = json::required<std::string>(asset, "sha256");
    u.size = json::required<std::int64_t>(asset, "size");
    // Checked against the release key before anything is unpacked; an archive without one never installs.
    u.signature = json::optional<std::string>(asset, "signature").value_or("");
  } catch (const JsonDecodeError& e) {
    throw FeedError(std::string("the feed can't be read: ") + e.what());
  }
  auto url = platform::parseUrl(u.url);
  if (!url) throw FeedError("the archive address is not a URL");
  if (url->scheme != "https" && url->host != "127.0.0.1" && url->host != "localhost")
    throw FeedError("the archive address is not https");
  if (countCharacters(u.sha256) != 64) throw FeedError("the archive fingerprint is not 64 characters long");
  if (u.size <= 0) throw FeedError("the archive size is not positive");
  u.sha256 = lowerAscii(std::move(u.sha256));
  return u;
}

}  // namespace update

// ---- the updater

namespace {

// The HTTP client's threads do some of the updater's work (answers, progress, checking and
// unpacking a download). They pass through this gate; the updater's owner closes it and waits for
// that work to end, so the updater (and with it the HTTP client, which joins its threads) always
// ends on the owner's thread and no thread is left running while the program exits.
class WorkGate {
 public:
  bool enter() {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard guard(mutex_);
    --inside_;
    left_.notify_all();
  }
  void closeAndWait() {
    std::unique_lock guard(mutex_);
    closed_ = true;
    left_.wait(guard, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace

struct Updater::Impl : std::enable_shared_from_this<Updater::Impl> {
  std::string feed;
  std::string currentVersion;
  std::string assetKey;
  Environment env;

  mutable std::mutex lock;  // guards state and changeCount
  State state;
  std::uint64_t changeCount = 0;

  std::mutex callbackLock;  // guards the two callbacks
  std::function<void(const State&)> onChange;
  std::function<void()> onQuit;

  std::shared_ptr<WorkGate> gate = std::make_shared<WorkGate>();
  StartSwap startSwap;  // set before any install

  // Runs `work` for a transfer thread, unless the updater is gone or going. The updater is let go
  // before the gate is left.
  static void onTransferThread(const std::shared_ptr<WorkGate>& gate, const std::weak_ptr<Impl>& weak,
                               const std::function<void(Impl&)>& work) {
    if (!gate->enter()) return;
    if (auto self = weak.lock()) work(*self);
    gate->leave();
  }

  // Main loop only.
  TimerHandle timer;
  std::uint64_t delivered = 0;

  State read() const {
    std::lock_guard guard(lock);
    return state;
  }

  // Stores a new state and hands it to the owner on the main loop. Changes can be made on several
  // threads; the owner sees them in the order they were made (a change overtaken by a later one on
  // its way to the main loop is dropped, so the last one seen is always the current state).
  void change(State next) {
    std::uint64_t number;
    {
      std::lock_guard guard(lock);
      state = next;
      number = ++changeCount;
    }
    env.mainLoop->post([weak = weak_from_this(), number, next = std::move(next)] {
      auto self = weak.lock();
      if (!self || number <= self->delivered) return;
      self->delivered = number;
      std::function<void(const State&)> callback;
      {
        std::lock_guard guard(self->callbackLock);
        callback = self->onChange;
      }
      if (callback) callback(next);
    });
  }

  void endChecking() {
    if (read().kind == State::Kind::checking) change(State::idle());
  }

  void check(bool manual) {
    auto kind = read().kind;
    if (kind == State::Kind::downloading || kind == State::Kind::installing) return;
    if (manual) change(State::checking());
    env.http->get(feed, [gate = gate, weak = weak_from_this(), manual](platform::HttpResponse response) {
      onTransferThread(gate, weak, [&](Impl& self) { self.answer(manual, response); });
    });
  }

  void quit() {
    env.mainLoop->post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> callback;
      {
        std::lock_guard guard(self->callbackLock);
        callback = self->onQuit;
      }
      if (callback) callback();
    });
  }

  // The hold on the work folder of an attempt handed to the swap: kept until this process ends.
  std::mutex handedLock;
  std::vector<update::WorkHold> handed;

  static std::string cantReplace(const std::filesystem::path& folder, const Update& update) {
    return std::string(texts::updateCantReplace) + folder.string() + std::string(texts::updateCantReplaceDownload) +
           update.version + std::string(texts::updateCantReplaceEnd);
  }

  void install(Update update, std::filesystem::path replacing, pid_t waitingFor, bool relaunch,
               std::function<void(std::optional<std::string>)> completion, std::function<int()> reportTo) {
    namespace fs = std::filesystem;
    // 1. Only a self-updating app that this user can replace as a whole, checked before anything
    //    is downloaded.
    auto parent = replacing.parent_path();
    std::error_code error;
    bool bundle = fs::is_regular_file(replacing / update::bundleFile, error);
    std::optional<fs::path> stuck = bundle ? update::whatCantBeReplaced(replacing) : std::optional<fs::path>(replacing);
    if (stuck) {
      change(State::failed(cantReplace(*stuck == parent ? parent : replacing, update), update));
      return;
    }
    // 2. Downloading, into the attempt's own folder beside the app (so the swap is one rename).
    change(State::downloading(update, 0.0));
    update::WorkFolder work{parent / (std::string(update::workPrefix) + newAttemptId())};
    std::shared_ptr<update::WorkHold> hold;
    try {
      hold = std::make_shared<update::WorkHold>(update::WorkHold::create(work));
    } catch (const std::exception& e) {
      fail(update, work.path, e.what(), completion);
      return;
    }
    auto archive = work.path / (update::isZipUrl(update.url) ? "update.zip" : "update.tar");
    std::weak_ptr<Impl> weak = weak_from_this();
    auto onProgress = [gate = gate, weak, update](double fraction) {
      onTransferThread(gate, weak, [&](Impl& self) {
        if (self.read().kind != State::Kind::downloading) return;  // late reports change nothing
        self.change(State::downloading(update, fraction));
      });
    };
    env.http->download(update.url, archive, update.size, onProgress,
                       [gate = gate, weak, update, replacing, waitingFor, relaunch, work, hold, archive, completion,
                        reportTo](platform::HttpResponse response) {
                         onTransferThread(gate, weak, [&](Impl& self) {
                           self.downloaded(update, replacing, waitingFor, relaunch, work, hold, archive, response,
                                           completion, reportTo);
                         });
                       });
  }

  void downloaded(const Update& update, const std::filesystem::path& replacing, pid_t waitingFor, bool relaunch,
                  const update::WorkFolder& work, const std::shared_ptr<update::WorkHold>& hold,
                  const std::filesystem::path& archive, const platform::HttpResponse& response,
                  const std::function<void(std::optional<std::string>)>& completion,
                  const std::function<int()>& reportTo) {
    using Failure = platform::HttpResponse::Failure;
    if (response.status != 200) {
      if (response.failure == Failure::tooLarge) {
        fail(update, work.path, std::string(update::describe(update::Failure::wrongSize)), completion);
        return;
      }
      removeWork(work.path);
      std::string_view text = response.failure == Failure::notTrusted ? texts::updateDownloadNotTrusted
                              : response.failure == Failure::notHttps ? texts::updateDownloadNotHttps
                                                                       : texts::updateDownloadDidntFinish;
      change(State::failed(std::string(text), update));
      if (completion) completion(std::string("the download didn't finish"));
      return;
    }
    std::filesystem::path bundle;
    try {
      update::verifyArchive(archive, update.size, update.sha256, update.version, assetKey, update.signature,
                            releasePublicKey(*env.settings));
      change(State::installing(update));
      update::unpackArchive(archive, update::isZipUrl(update.url), work.unpacked());
      std::filesystem::remove(archive);
      bundle = update::findBundle(work.unpacked());
      if (update::bundleVersion(bundle) != update.version) throw update::InstallFailure(update::Failure::wrongVersion);
      update::faultPoint("unpacked");
      if (relaunch)
        update::writePlan(work, update::SwapPlan{replacing, bundle, update.version, currentVersion, waitingFor, env.launch});
    } catch (const std::exception& e) {
      fail(update, work.path, e.what(), completion);
      return;
    }
    if (!relaunch) {
      swapNow(update, replacing, work, bundle, completion);
      return;
    }
    // The swap runs once this app has quit: the app's own program, told where the attempt is.
    int report = reportTo ? reportTo() : -1;
    try {
      if (startSwap) startSwap(work, hold->fd(), report);
      else update::startSwapProgram(work, hold->fd(), report, env.launch);
    } catch (const std::exception& e) {
      if (report >= 0) ::close(report);
      fail(update, work.path, e.what(), completion);
      return;
    }
    if (report >= 0) ::close(report);
    {
      std::lock_guard guard(handedLock);
      handed.push_back(std::move(*hold));
    }
    // The caller hears of the success before the quit is queued: what it queues on the loop in
    // answer (the running app telling an `--update` request) runs before the app quits.
    if (completion) completion(std::nullopt);
    if (relaunch) quit();
  }

  // Puts the new bundle in place now and keeps it only when its program tells its version.
  void swapNow(const Update& update, const std::filesystem::path& replacing, const update::WorkFolder& work,
               const std::filesystem::path& bundle, const std::function<void(std::optional<std::string>)>& completion) {
    try {
      update::exchangeFolders(replacing, bundle);
    } catch (const std::exception& e) {
      removeWork(work.path);
      std::string text = std::string(texts::updateNotPlacedStart) + update.version +
                         std::string(texts::updateNotPlacedEnd) + e.what() + std::string(texts::updateNotPlacedClose);
      change(State::failed(text, update));
      if (completion) completion(std::string(e.what()));
      return;
    }
    update::faultPoint("exchanged");
    auto started = update::programVersion(replacing, std::chrono::seconds(30));
    if (started != update.version) {
      std::error_code ignored;
      try {
        update::exchangeFolders(replacing, bundle);  // the old one back; the new one goes with the work folder
      } catch (const std::exception&) {
      }
      removeWork(work.path);
      std::string text = std::string(texts::updateProduct) + update.version + std::string(texts::updateDidntStart);
      change(State::failed(text, update));
      if (completion) completion(text);
      return;
    }
    removeWork(work.path);  // with the old version in it
    if (completion) completion(std::nullopt);
  }

  void fail(const Update& update, const std::filesystem::path& work, const std::string& description,
            const std::function<void(std::optional<std::string>)>& completion) {
    removeWork(work);
    change(State::failed(std::string(texts::updateDidntCheckOut) + description + std::string(texts::updateDidntCheckOutEnd),
                         update));
    if (completion) completion(description);
  }

  static void removeWork(const std::filesystem::path& work) {
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

  // A new random id in the standard 36-character upper-case UUID form.
  static std::string newAttemptId() {
    auto bytes = randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
      std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
      id += hex;
    }
    return id;
  }

  void answer(bool manual, const platform::HttpResponse& response) {
    if (response.status == 404) {
      // The site says there is no feed: nothing newer.
      if (manual) change(State::upToDate(env.now()));
      else endChecking();
      return;
    }
    if (!response.body || response.status != 200) {
      using Failure = platform::HttpResponse::Failure;
      std::string_view text = response.failure == Failure::notHttps     ? texts::updateFeedNotHttps
                              : response.failure == Failure::notTrusted ? texts::updateSiteNotTrusted
                              : response.failure == Failure::tooLarge   ? texts::updateAnswerNotUnderstood
                                                                        : texts::updateSiteUnreachable;
      if (manual) change(State::failed(std::string(text)));
      else endChecking();
      return;
    }
    Update update;
    try {
      update = update::readFeed(*response.body, assetKey);
    } catch (const update::FeedError&) {
      if (manual) change(State::failed(std::string(texts::updateAnswerNotUnderstood)));
      return;
    }
    if (update::isNewer(update.version, currentVersion)) {
      auto now = read();
      if (now.kind == State::Kind::available && now.update == update) return;
      change(State::available(std::move(update)));
      return;
    }
    if (manual) change(State::upToDate(env.now()));
    else endChecking();
  }
};

std::string Updater::defaultFeed() { return std::string("https://") + POMSY_UPDATE_HOST + "/download/latest.json"; }

Updater::Updater(std::string currentVersion, std::optional<std::string> feed, Environment environment)
    : impl_(std::make_shared<Impl>()) {
  if (!environment.mainLoop) throw std::invalid_argument("the updater needs a main loop");
  if (!environment.settings) environment.settings = platform::userSettings();
  if (!environment.http) environment.http = platform::makeCurlHttpClient();
  if (!environment.now)
    environment.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  if (environment.machine.empty()) environment.machine = update::thisMachine();
  impl_->currentVersion = std::move(currentVersion);
  impl_->assetKey = update::assetKey(environment.machine);
  if (feed) {
    impl_->feed = std::move(*feed);
  } else if (auto setting = environment.settings->string(platform::settingKeys::updateFeed);
             setting && platform::parseUrl(*setting)) {
    impl_->feed = std::move(*setting);
  } else {
    impl_->feed = defaultFeed();
  }
  impl_->env = std::move(environment);
}

Updater::~Updater() {
  // Timers and answers hold the updater weakly; the repeating timer is stopped outright, and work
  // under way on a transfer thread is waited for.
  impl_->timer.cancel();
  impl_->gate->closeAndWait();
}

void Updater::setOnChange(std::function<void(const State&)> onChange) {
  std::lock_guard guard(impl_->callbackLock);
  impl_->onChange = std::move(onChange);
}

void Updater::setOnQuit(std::function<void()> onQuit) {
  std::lock_guard guard(impl_->callbackLock);
  impl_->onQuit = std::move(onQuit);
}

void Updater::setStartSwap(StartSwap startSwap) { impl_->startSwap = std::move(startSwap); }

void Updater::start(double delay, double every) {
  if (auto configured = impl_->env.settings->number(platform::settingKeys::updateCheckDelay)) delay = *configured;
  // The task holds the loop only through the updater, so a loop that never runs it is still freed.
  impl_->env.mainLoop->post([weak = std::weak_ptr<Impl>(impl_), delay, every] {
    auto self = weak.lock();
    if (!self) return;
    auto& loop = self->env.mainLoop;
    self->timer.cancel();
    self->timer = loop->runEvery(every, [weak] {
      if (auto s = weak.lock()) s->check(false);
    });
    loop->runAfter(delay, [weak] {
      if (auto s = weak.lock()) s->check(false);
    });
  });
}

void Updater::check(bool manual) { impl_->check(manual); }

void Updater::change(State next) { impl_->change(std::move(next)); }

void Updater::install(Update update, std::filesystem::path replacing, pid_t waitingFor, bool relaunch,
                      std::function<void(std::optional<std::string>)> completion, std::function<int()> reportTo) {
  impl_->install(std::move(update), std::move(replacing), waitingFor, relaunch, std::move(completion),
                 std::move(reportTo));
}

Updater::State Updater::state() const { return impl_->read(); }
const std::string& Updater::feed() const { return impl_->feed; }
const std::string& Updater::currentVersion() const { return impl_->currentVersion; }
const std::string& Updater::assetKey() const { return impl_->assetKey; }

}  // namespace quen
