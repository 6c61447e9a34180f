#pragma once
// HomeModel: the desktop app's one long-lived state object. It loads the desktop's identity, keeps
// the backup folder and the paired phones (phones.json), runs the backup receiver, the update check
// and the visibility check, keeps the computer awake when it should, and holds every value the
// views show. Views observe it through onChange: each observer is told which field changed.
//
// Threads: everything here runs on the main loop's thread (construction and destruction included).
// The receiver calls in from its own threads; that work is handed to the main loop in order. The
// only state the receiver reads directly is a pair of copies (folder and phone list) behind a lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/home_environment.hpp"
#include "link/crypto.hpp"
#include "link/message.hpp"
#include "link/pairing.hpp"
#include "net/visibility_check.hpp"
#include "platform/activity.hpp"
#include "platform/main_loop.hpp"
#include "platform/power.hpp"
#include "receiver/link_receiver.hpp"
#include "update/updater.hpp"

namespace quen {

// A backup the phone reports as running, with what the desktop saw of it.
struct LiveBackup {
  LinkBackupRun run;            // the phone's latest progress report
  std::int64_t inFile = 0;      // bytes of the file now in transfer; 0 at every new report
  double startedAt = 0;         // when the desktop first saw this run (seconds since 1970)
  std::int64_t startBytes = 0;  // run.bytesDone at that moment
  bool operator==(const LiveBackup&) const = default;
};

class HomeModel {
 public:
  // The observable fields, in declaration order.
  enum class Field {
    folder,
    phones,
    status,
    activity,
    pairingCode,
    receiving,
    live,
    launchAtLogin,
    stayAwake,
    update,
    hidden,
    onPower,
  };

  static constexpr std::size_t maxActivityLines = 30;
  static constexpr double powerInterval = 60;
  static constexpr double visibilityTimeout = 15;
  static constexpr double visibilityRetryDelay = 30;
  static constexpr double updateFirstDelay = 20;
  static constexpr double updateInterval = 21600;
  static constexpr std::string_view identityService = "com.zandrel.quenhome.link";
  static constexpr std::string_view phonesFileName = "phones.json";
  // A received file's count waits at most this long (or until its conversation ends) to be saved.
  static constexpr double phonesSaveDelay = 5;
  static constexpr std::string_view defaultFolderName = "Pomsy Backup";

  // Runs the whole start-up: identity, folder, phones, updater, receiver, power. Never fails; a
  // receiver that cannot listen shows in the status line. Call on the main loop's thread.
  explicit HomeModel(HomeEnvironment environment);
  // Stops the receiver (joining its threads) and every timer of the model.
  ~HomeModel();
  HomeModel(const HomeModel&) = delete;
  HomeModel& operator=(const HomeModel&) = delete;

  // Observers, told after a field was assigned. status and activity announce every assignment (a
  // repeated text is still a new line); the other fields only real changes. Returns an id for
  // removeObserver.
  using Observer = std::function<void(Field)>;
  int onChange(Observer observer);
  void removeObserver(int id);
  // Called when the updater asks the app to quit so that a new version can be swapped in.
  std::function<void()> onQuit;

  // The observable fields.
  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<LinkPairedPhone>& phones() const { return phones_; }
  const std::string& status() const { return status_; }
  const std::vector<std::string>& activity() const { return activity_; }
  const std::optional<LinkPairingCode>& pairingCode() const { return pairingCode_; }
  bool receiving() const { return receiving_; }
  const std::map<std::string, LiveBackup>& live() const { return live_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool stayAwake() const { return stayAwake_; }
  const Updater::State& update() const { return update_; }
  // Whether this app installs updates itself (a self-updating app). When not (the package
  // manager's), an available update is shown with texts::updatePackagedHint and no "Update".
  bool updateInstallable() const { return env_.install.bundle; }
  // Whether the app's program was replaced under it (a package upgrade): a restart finishes the
  // update (texts::updateRestartToFinish). Changes are told as Field::update.
  bool restartToFinishUpdate() const { return programReplaced_; }
  const std::optional<VisibilityCheck::Result>& hidden() const { return hidden_; }
  // Under the warning after "Check again" found phones still can't see us: when it checked and
  // what it found (texts::hiddenStill...), so the press has a visible answer; empty otherwise.
  // Changes are told as Field::hidden.
  const std::string& recheckAnswer() const { return recheckAnswer_; }
  bool onPower() const { return onPower_; }

  // The plain fields the views and the app may read.
  const std::string& homeName() const { return homeName_; }
  const LinkIdentity& identity() const { return identity_; }
  // The desktop's id (fingerprint of its X25519 public key).
  std::string homeId() const;
  const std::map<std::string, int>& connected() const { return connected_; }
  bool holdingStayAwake() const { return stayAwakeActivity_ && stayAwakeActivity_->held(); }
  bool holdingReceiving() const { return awake_ && awake_->held(); }
  Updater& updater() { return *updater_; }
  LinkReceiver* receiver() { return receiver_.get(); }

  // The receiver's copies, read from any thread.
  std::filesystem::path folderForReceiver() const;
  std::vector<LinkPairedPhone> phonesForReceiver() const;

  // Persistence and settings. savePhones() writes at once (and covers a pending save);
  // savePhonesSoon() at the latest after phonesSaveDelay seconds.
  void savePhones();
  void savePhonesSoon();
  void setFolder(const std::filesystem::path& folder);
  std::filesystem::path appSupportFolder() const;
  const std::filesystem::path& homeDirectory() const { return env_.homeDirectory; }
  std::string version() const { return env_.version; }
  bool hasInternalBattery();

  // Receiver events and what they change.
  void handleEvent(const LinkReceiver::Event& event);
  void phoneDidPair(LinkPairedPhone phone);
  void phoneDidUnpair(LinkPairedPhone phone);
  void fileDidArrive(const std::string& phoneId);
  void logActivity(std::string_view message);
  void notify(std::string_view title, std::string_view body);
  void updateReceiving();
  // `recheck`: asked for by "Check again" (its result comes with recheckAnswer).
  void runVisibilityCheck(bool retry, bool recheck = false);
  // The warning banner's "Check again": clears the warning and checks once more.
  void checkVisibilityAgain();

  // Whether the backup folder the user chose is there; while it is not, the status line says so
  // (phones are refused by their write check meanwhile). The default folder is created instead.
  // Run when the receiver listens, when a phone connects, every minute and after setFolder.
  void checkFolder();
  bool folderMissing() const { return folderMissing_; }

  // Power, stay-awake and login.
  void updatePower();
  void setStayAwake(bool on);
  void setLaunchAtLogin(bool on);

  // User actions.
  void openFolder();
  void showPairing();
  void cancelPairing();
  // Taken by value: the caller may pass an entry of phones(), which this removes.
  void unpair(LinkPairedPhone phone);
  std::vector<std::string> localAddresses() const;

 private:
  struct Shared;
  using Life = std::shared_ptr<HomeModel*>;

  void startReceiver();
  // Loads phones.json; a damaged file is kept beside it and the list starts empty (reported in
  // the activity list).
  void loadPhones();
  void changed(Field field);
  // Work for a later step of the main loop (a timer, a completion): runs only while the model exists.
  std::function<void()> whileAlive(std::function<void(HomeModel&)> work) const;
  template <class T>
  std::function<void(T)> whileAlive(std::function<void(HomeModel&, T)> work) const {
    std::weak_ptr<HomeModel*> life = life_;
    return [life, work = std::move(work)](T value) {
      if (auto model = life.lock()) work(**model, std::move(value));
    };
  }
  void refreshPhonesForReceiver();
  // A phone that unpaired itself is out of phones_: its record may enter the receiver's copy again
  // (when it pairs anew).
  void phoneLeft(const std::string& phoneId);
  // A phone that paired is in phones_: the receiver's copy takes its record from there.
  void phoneArrived(const std::string& phoneId);
  // A phone's run has ended (its report has no run, or its last conversation closed): one activity
  // line says what it backed up, when it stored anything.
  void runEnded(const std::string& phoneId);
  void setStatus(std::string status);
  // The status of a receiver with nothing to do: `ready`, or what keeps backups from working.
  void setIdleStatus(std::string_view ready);
  // Looks whether the chosen folder is there (making the default one); true when that changed.
  bool lookAtFolder();
  void setReceiving(bool receiving);
  void setLive(std::map<std::string, LiveBackup> live);
  void setHidden(std::optional<VisibilityCheck::Result> hidden, std::string recheckAnswer = {});
  void schedulePairingExpiry(const LinkPairingCode& code, double deadline);
  void disconnected(const std::string& name);
  // Files are refused for a reason of the backup folder: the status and the activity list say so,
  // once until a file is stored again or the folder changes.
  void folderRefused(const std::string& folder, BackupWriter::Failure::Trouble trouble);
  void phoneInfo(const std::string& phoneId, const LinkPhoneInfo& info);

  HomeEnvironment env_;
  Life life_;
  std::map<int, Observer> observers_;
  int nextObserver_ = 0;

  // The fields, in their order.
  std::filesystem::path folder_;
  std::vector<LinkPairedPhone> phones_;
  std::string status_;
  std::vector<std::string> activity_;
  std::optional<LinkPairingCode> pairingCode_;
  bool receiving_ = false;
  std::map<std::string, LiveBackup> live_;
  // Files stored for each phone while its run lasts (the run's line in the activity when it ends).
  std::map<std::string, int> runFiles_;
  bool launchAtLogin_ = false;
  bool stayAwake_ = true;
  Updater::State update_;
  // The program file's device and inode when the app started; none when not watched.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> programIdentity_;
  bool programReplaced_ = false;
  void checkProgram();
  std::optional<VisibilityCheck::Result> hidden_;
  std::string recheckAnswer_;
  std::unique_ptr<VisibilityCheck> visibility_;
  std::unique_ptr<Updater> updater_;
  bool onPower_ = true;
  std::unique_ptr<platform::Activity> stayAwakeActivity_;
  TimerHandle powerTimer_;
  // Where a damaged identity file was kept (set while identity_ is loaded).
  std::optional<std::filesystem::path> damagedIdentity_;
  LinkIdentity identity_;
  std::string homeName_;
  std::shared_ptr<LinkReceiver> receiver_;
  std::map<std::string, int> connected_;
  std::unique_ptr<platform::Activity> awake_;
  // folderForReceiver, phonesForReceiver and shareLock: shared with the receiver's reader
  // functions, which may outlive a call into the model.
  std::shared_ptr<Shared> shared_;

  bool listening_ = false;      // the receiver reported that it listens
  bool folderMissing_ = false;  // the chosen backup folder was missing at the last check
  std::optional<std::string> folderRefusal_;  // the line that said why files are refused

  platform::CachedLaptop laptop_;
  TimerHandle visibilityRetry_;
  TimerHandle phonesSave_;
  // Tells the model when the mDNS service goes or comes (back): visibility is checked again.
  std::unique_ptr<platform::AvailabilityWatch> mdnsWatch_;
};

}  // namespace quen
