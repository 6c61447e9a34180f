// The home model's core: start-up, the backup folder, the phones file, the receiver's wiring and
// the observers.
#include "app/home_model.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "app/user_dirs.hpp"
#include "link/json_rules.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/platform_error.hpp"
#include "texts.hpp"

namespace quen {

struct HomeModel::Shared {
  mutable std::mutex shareLock;
  std::filesystem::path folderForReceiver;
  std::vector<LinkPairedPhone> phonesForReceiver;
  // The default folder is made again whenever it is missing; a folder the user chose never is
  // (it may live on a drive that is not mounted, and the disk underneath must not fill up).
  bool createFolder = false;
  // Phones that unpaired themselves and are not yet out of the model's own list (that happens on
  // the main loop): kept out of the receiver's copy meanwhile.
  std::set<std::string> leaving;
  // Phones that paired and are not yet in the model's own list: in the receiver's copy meanwhile,
  // so that the phone's next connection is let in however busy the main loop is.
  std::map<std::string, LinkPairedPhone> arriving;
};

namespace {

// Stand-ins for pieces the caller left out: they do nothing and report nothing.
// A file's device and inode; none when it can't be looked at (or no file is named).
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const std::filesystem::path& file) {
  struct stat info {};
  if (file.empty() || ::stat(file.c_str(), &info) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

HomeEnvironment completed(HomeEnvironment env) {
  if (!env.settings) env.settings = std::make_shared<platform::MemorySettingsStore>();
  if (!env.power) env.power = std::make_shared<platform::FakePowerSource>();
  if (!env.activities) env.activities = std::make_shared<platform::FakeActivities>();
  if (!env.loginItem) env.loginItem = std::make_shared<platform::FakeLoginItem>();
  if (!env.notifier) env.notifier = std::make_shared<platform::FakeNotifier>();
  if (!env.opener) env.opener = std::make_shared<platform::FakeOpener>();
  if (!env.dnsSd) env.dnsSd = platform::makeNullDnsSd();
  if (!env.computerName) env.computerName = [] { return std::optional<std::string>(); };
  if (!env.localAddresses) env.localAddresses = [] { return std::vector<std::string>(); };
  if (!env.now) {
    env.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  if (!env.timeOfDay) env.timeOfDay = localTimeOfDay;
  return env;
}

// The "folder" setting as a folder: a relative path is taken from the current directory, an
// empty one counts as missing.
std::optional<std::filesystem::path> folderSetting(const platform::SettingsStore& settings) {
  auto text = settings.string(platform::settingKeys::folder);
  if (!text || text->empty()) return std::nullopt;
  std::error_code error;
  auto absolute = std::filesystem::absolute(*text, error);
  return error ? std::filesystem::path(*text) : absolute;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

HomeModel::HomeModel(HomeEnvironment environment)
    : env_(completed(std::move(environment))),
      life_(std::make_shared<HomeModel*>(this)),
      identity_([this] {
        auto loaded = LinkIdentity::loadNoticingDamage(identityService, env_.dataDirectory);
        damagedIdentity_ = loaded.damagedCopy;
        return std::move(loaded.identity);
      }()),
      shared_(std::make_shared<Shared>()),
      laptop_(env_.power) {
  // The views' starting values.
  status_ = std::string(texts::statusStarting);
  // Open at login and the stay-awake switch (anything but a stored bool means on).
  launchAtLogin_ = env_.loginItem->isEnabled();
  stayAwake_ = env_.settings->boolean(platform::settingKeys::stayAwake).value_or(true);
  // The visibility check and the updater (the feed comes from its own setting or default).
  visibility_ = std::make_unique<VisibilityCheck>(env_.dnsSd, env_.mainLoop);
  updater_ = std::make_unique<Updater>(
      version(), std::nullopt, Updater::Environment{env_.mainLoop, env_.settings, env_.http, env_.now, {}, env_.launch});
  // Power.
  onPower_ = env_.power->isOnACPower();
  if (damagedIdentity_) logActivity(std::string(texts::activityIdentityDamaged) + damagedIdentity_->string() + ".");
  // The identity was loaded above; the name phones see.
  auto name = env_.computerName();
  homeName_ = name && !name->empty() ? *name : std::string(texts::fallbackHomeName);
  // The backup folder. The default one is created when missing (an unusable folder shows later,
  // per phone); a chosen one must be there already.
  auto chosen = folderSetting(*env_.settings);
  folder_ = chosen.value_or(picturesFolder(env_.configDirectory, env_.homeDirectory) / defaultFolderName);
  shared_->folderForReceiver = folder_;
  shared_->createFolder = !chosen;
  if (!chosen) (void)platform::createPrivateFolders(folder_);
  // The paired phones (the receiver does not exist yet, so no lock is needed).
  loadPhones();
  shared_->phonesForReceiver = phones_;
  // Notifications, the receiver, and power now and every minute.
  env_.notifier->requestPermission();
  startReceiver();
  updatePower();
  programIdentity_ = fileIdentity(env_.program);
  powerTimer_ = env_.mainLoop->runEvery(powerInterval, whileAlive([](HomeModel& model) {
    model.updatePower();
    model.checkFolder();
    model.checkProgram();
  }));
}

void HomeModel::checkProgram() {
  if (!programIdentity_ || programReplaced_) return;
  // A package upgrade puts a new file in the program's place (the running one is then deleted).
  if (fileIdentity(env_.program) == programIdentity_) return;
  programReplaced_ = true;
  changed(Field::update);
}

HomeModel::~HomeModel() {
  life_.reset();  // work already handed to the main loop finds the model gone
  mdnsWatch_.reset();
  powerTimer_.cancel();
  visibilityRetry_.cancel();
  if (receiver_) receiver_->shutdown();  // joins the receiver's threads: no callback after this
  receiver_.reset();
  if (phonesSave_.active()) savePhones();
}

std::function<void()> HomeModel::whileAlive(std::function<void(HomeModel&)> work) const {
  std::weak_ptr<HomeModel*> life = life_;
  return [life, work = std::move(work)] {
    if (auto model = life.lock()) work(**model);
  };
}

int HomeModel::onChange(Observer observer) {
  int id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void HomeModel::removeObserver(int id) { observers_.erase(id); }

void HomeModel::changed(Field field) {
  // A copy: an observer may add or remove observers while it is told.
  auto observers = observers_;
  for (auto& [id, observer] : observers) {
    if (observer && observers_.contains(id)) observer(field);
  }
}

std::string HomeModel::homeId() const { return identity_.id(); }

std::filesystem::path HomeModel::folderForReceiver() const {
  std::lock_guard lock(shared_->shareLock);
  return shared_->folderForReceiver;
}

std::vector<LinkPairedPhone> HomeModel::phonesForReceiver() const {
  std::lock_guard lock(shared_->shareLock);
  return shared_->phonesForReceiver;
}

std::filesystem::path HomeModel::appSupportFolder() const {
  auto folder = env_.dataDirectory / platform::appFolderName;
  (void)platform::createPrivateFolders(folder);
  return folder;
}

bool HomeModel::hasInternalBattery() { return laptop_.hasInternalBattery(); }

void HomeModel::loadPhones() {
  // All or nothing: one bad record makes the whole file damaged.
  phones_.clear();
  const auto file = appSupportFolder() / phonesFileName;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return;  // no phone paired yet
  if (auto content = readWholeFile(file)) {
    try {
      phones_ = json::decode<std::vector<LinkPairedPhone>>(asBytes(*content));
      return;
    } catch (const std::exception&) {
      phones_.clear();
    }
  }
  // There, but not a list of phones: kept beside its place, and a new list starts.
  auto kept = platform::keepDamaged(file).value_or(file);
  logActivity(std::string(texts::activityPhonesDamaged) + kept.string() + ".");
}

void HomeModel::savePhones() {
  phonesSave_.cancel();
  try {
    auto bytes = json::encode(phones_);
    // A failed write leaves the previous file in place; nothing to report.
    (void)platform::writeFileAtomically(appSupportFolder() / phonesFileName, asText(bytes), 0600);
  } catch (const std::exception&) {
    // Not encodable: the file is not written.
  }
  refreshPhonesForReceiver();
}

void HomeModel::savePhonesSoon() {
  refreshPhonesForReceiver();
  if (phonesSave_.active()) return;
  phonesSave_ = env_.mainLoop->runAfter(phonesSaveDelay, whileAlive([](HomeModel& model) { model.savePhones(); }));
}

namespace {

// Puts `phone` in `list` in place of any record with its id.
void putPhone(std::vector<LinkPairedPhone>& list, const LinkPairedPhone& phone) {
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == phone.id; });
  if (same != list.end())
    *same = phone;
  else
    list.push_back(phone);
}

}  // namespace

void HomeModel::refreshPhonesForReceiver() {
  auto copy = phones_;
  std::lock_guard lock(shared_->shareLock);
  std::erase_if(copy, [&](const auto& p) { return shared_->leaving.contains(p.id); });
  for (const auto& [id, phone] : shared_->arriving) putPhone(copy, phone);
  shared_->phonesForReceiver = std::move(copy);
}

void HomeModel::phoneLeft(const std::string& phoneId) {
  std::lock_guard lock(shared_->shareLock);
  shared_->leaving.erase(phoneId);
}

void HomeModel::phoneArrived(const std::string& phoneId) {
  std::lock_guard lock(shared_->shareLock);
  shared_->arriving.erase(phoneId);
}

void HomeModel::setFolder(const std::filesystem::path& folder) {
  if (folder_ != folder) {
    folder_ = folder;
    folderRefusal_.reset();
    changed(Field::folder);
  }
  try {
    env_.settings->setString(platform::settingKeys::folder, folder.string());
  } catch (const platform::SettingsError&) {
    // The store keeps the value for this run; there is nothing better to do.
  }
  {
    std::lock_guard lock(shared_->shareLock);
    shared_->folderForReceiver = folder;
    shared_->createFolder = false;
  }
  checkFolder();
}

bool HomeModel::lookAtFolder() {
  bool createFolder;
  {
    std::lock_guard lock(shared_->shareLock);
    createFolder = shared_->createFolder;
  }
  std::error_code error;
  if (createFolder) (void)platform::createPrivateFolders(folder_);
  const bool missing = !std::filesystem::is_directory(folder_, error);
  if (missing == folderMissing_) return false;
  folderMissing_ = missing;
  return true;
}

void HomeModel::checkFolder() {
  // Before the receiver listens the status tells how the start went; it stays.
  if (!lookAtFolder() || !listening_) return;
  if (connected_.empty() || folderMissing_)
    setIdleStatus(phones_.empty() ? texts::statusReadyToPair : texts::statusWaiting);
}

void HomeModel::setIdleStatus(std::string_view ready) {
  if (folderRefusal_) {
    if (status_ != *folderRefusal_) setStatus(*folderRefusal_);  // said once
  } else if (folderMissing_) {
    setStatus(std::string(texts::statusFolderMissing) + folder_.string() + std::string(texts::statusFolderMissingEnd));
  } else {
    setStatus(std::string(ready));
  }
}

void HomeModel::setStatus(std::string status) {
  status_ = std::move(status);
  changed(Field::status);
}

void HomeModel::startReceiver() {
  // Work handed over from other threads runs on the main loop, in order, while the model exists.
  auto loop = env_.mainLoop;
  std::weak_ptr<HomeModel*> life = life_;
  auto handOver = [loop, life](std::function<void(HomeModel&)> work) {
    loop->post([life, work = std::move(work)] {
      if (auto model = life.lock()) work(**model);
    });
  };

  updater_->setOnChange([handOver](const Updater::State& state) {
    handOver([state](HomeModel& model) {
      if (model.update_ == state) return;
      model.update_ = state;
      model.changed(Field::update);
    });
  });
  updater_->setOnQuit([handOver] {
    handOver([](HomeModel& model) {
      if (model.onQuit) model.onQuit();
    });
  });
  updater_->start(updateFirstDelay, updateInterval);

  // Visibility is checked again whenever the mDNS service goes (the warning shows at once, not at
  // the next check) and whenever it is back (the warning goes once phones can see us again).
  mdnsWatch_ = env_.dnsSd->watchAvailability(
      [handOver] { handOver([](HomeModel& model) { model.runVisibilityCheck(false); }); },
      [handOver] { handOver([](HomeModel& model) { model.runVisibilityCheck(false); }); });

  std::shared_ptr<Shared> shared = shared_;
  auto folderReader = [shared] {
    std::filesystem::path folder;
    bool create;
    {
      std::lock_guard lock(shared->shareLock);
      folder = shared->folderForReceiver;
      create = shared->createFolder;
    }
    // The default folder comes back when it was removed; the receiver itself creates nothing
    // above a device folder.
    if (create) (void)platform::createPrivateFolders(folder);
    return folder;
  };
  auto phonesReader = [shared] {
    std::lock_guard lock(shared->shareLock);
    return shared->phonesForReceiver;
  };
  auto receiverOptions = env_.receiverOptions;
  if (auto background = env_.settings->boolean(platform::settingKeys::backgroundPriority))
    receiverOptions.backgroundPriority = *background;
  auto receiver = LinkReceiver::create(identity_, homeName_, folderReader, phonesReader, env_.dnsSd,
                                       std::move(receiverOptions));

  // The receiver calls these on its own threads.
  receiver->onPaired = [handOver, shared](const LinkPairedPhone& phone) {
    // In the receiver's copy before the phone is welcomed: a phone that pairs and connects again
    // at once (a second connection, or its backup right after the pairing) is let in, however long
    // the main loop takes to add it to the model's own list.
    {
      std::lock_guard lock(shared->shareLock);
      putPhone(shared->phonesForReceiver, phone);
      shared->arriving.insert_or_assign(phone.id, phone);
      shared->leaving.erase(phone.id);
    }
    handOver([phone](HomeModel& model) { model.phoneDidPair(phone); });
  };
  receiver->onUnpaired = [handOver, shared](const LinkPairedPhone& phone) {
    // Out of the receiver's copy before the phone is answered: a phone that unpaired itself is
    // never welcomed again on the strength of the old record (the model's own list follows on
    // the main loop).
    {
      std::lock_guard lock(shared->shareLock);
      std::erase_if(shared->phonesForReceiver, [&](const auto& p) { return p.id == phone.id; });
      shared->arriving.erase(phone.id);
      shared->leaving.insert(phone.id);
    }
    handOver([phone](HomeModel& model) { model.phoneDidUnpair(phone); });
  };
  receiver->onFileReceived = [handOver](const std::string& phoneId) {
    handOver([phoneId](HomeModel& model) { model.fileDidArrive(phoneId); });
  };
  receiver->onEvent = [handOver](const LinkReceiver::Event& event) {
    handOver([event](HomeModel& model) { model.handleEvent(event); });
  };
  receiver->version = version();
  receiver->laptop = hasInternalBattery();
  receiver_ = receiver;

  try {
    receiver_->start(env_.port);
  } catch (const std::exception& error) {
    setStatus(std::string(texts::statusCouldntListen) + error.what());
  }
}

}  // namespace quen
