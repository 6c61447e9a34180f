// What the receiver's events and callbacks change in the home model: the status line, the activity
// list, live progress, open conversations, phone records, notifications and the visibility warning.
#include <algorithm>
#include <type_traits>
#include <variant>

#include "app/home_model.hpp"
#include "texts.hpp"

namespace quen {

// Runs on the main loop: the receiver raises events on its own threads, and startReceiver posts
// each one here, so the model's members are touched without a lock. Posting keeps the order, so a
// phone's pairing, files and disconnection are seen in the order the receiver reported them.
void HomeModel::handleEvent(const LinkReceiver::Event& event) {
  // The branches are chosen at compile time and there is no final else, so an event type added to
  // the variant without a branch here compiles and is silently ignored.
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LinkReceiver::Listening>) {
          listening_ = true;
          // Must come before setIdleStatus, which reads the folderMissing_ flag that this call
          // refreshes.
          lookAtFolder();
          setIdleStatus(phones_.empty() ? texts::statusReadyToPair : texts::statusWaiting);
          runVisibilityCheck(false);
        } else if constexpr (std::is_same_v<E, LinkReceiver::Paired>) {
          // The code is taken off the screen; phoneDidPair changes the list.
          if (pairingCode_) {
            pairingCode_.reset();
            changed(Field::pairingCode);
          }
          logActivity(std::string(texts::activityPairedWith) + e.phone.name);
        } else if constexpr (std::is_same_v<E, LinkReceiver::Connected>) {
          // Counted by name, not by id: a phone with two open connections stands at 2, and both
          // must end before its entry goes.
          ++connected_[e.name];
          updateReceiving();
          logActivity(e.name + std::string(texts::activityConnected));
          checkFolder();  // the phone is refused if the folder is gone: say why
        } else if constexpr (std::is_same_v<E, LinkReceiver::Received>) {
          // Clearing the refusal also lets folderRefused log the same line again if the trouble
          // comes back.
          folderRefusal_.reset();  // the folder takes files again
          setStatus(std::string(texts::statusReceivingFrom) + e.name + ": " + e.file);
        } else if constexpr (std::is_same_v<E, LinkReceiver::Disconnected>) {
          disconnected(e.name);
          if (phonesSave_.active()) savePhones();  // the counts of the conversation that ended
        } else if constexpr (std::is_same_v<E, LinkReceiver::Unpaired>) {
          // phoneDidUnpair changes the list.
        } else if constexpr (std::is_same_v<E, LinkReceiver::Info>) {
          phoneInfo(e.phoneId, e.info);
        } else if constexpr (std::is_same_v<E, LinkReceiver::Receiving>) {
          auto it = live_.find(e.phoneId);
          // Byte counts only update an entry that phoneInfo has made; for a phone without a
          // reported run they are dropped.
          if (it != live_.end() && it->second.inFile != e.bytes) {
            it->second.inFile = e.bytes;
            changed(Field::live);
          }
        } else if constexpr (std::is_same_v<E, LinkReceiver::Problem>) {
          logActivity(e.text);
          if (phonesSave_.active()) savePhones();  // a conversation may have ended with it
        } else if constexpr (std::is_same_v<E, LinkReceiver::FolderRefused>) {
          folderRefused(e.folder, e.trouble);
        }
      },
      event);
}

namespace {

// Unknown trouble leaves the switch and gets the general text. With no default case, a compiler
// can warn when a new kind of trouble is not listed.
std::string_view reasonText(BackupWriter::Failure::Trouble trouble) {
  using T = BackupWriter::Failure::Trouble;
  switch (trouble) {
    case T::refusedOperation: return texts::folderRefusedOperation;
    case T::readOnly: return texts::folderReadOnly;
    case T::noPermission: return texts::folderNoPermission;
    case T::gone: return texts::folderGone;
    case T::diskError: return texts::folderDiskError;
    case T::unknown: break;
  }
  return texts::folderUnwritable;
}

}  // namespace

void HomeModel::folderRefused(const std::string& folder, BackupWriter::Failure::Trouble trouble) {
  std::string line = std::string(texts::folderRefused) + folder + ": " + std::string(reasonText(trouble));
  // Once: every file and conversation refused for the same reason tells nothing new.
  if (folderRefusal_ == line) return;
  // Kept both to recognise a repeat and for setIdleStatus, which shows it in place of the ready
  // text until a file is received or another folder is set. The line holds folder and reason, so a
  // change of either is reported anew.
  folderRefusal_ = line;
  logActivity(line);
  setStatus(std::move(line));
}

void HomeModel::disconnected(const std::string& name) {
  if (auto it = connected_.find(name); it != connected_.end()) {
    // A count of 2 becomes 1; a count of 1 removes the entry. No entry stays at zero, so
    // contains() and empty() tell whether conversations are open.
    if (it->second < 2) connected_.erase(it);
    else --it->second;
  }
  // When no conversation of that name is left open, the live progress of its phones ends.
  if (!connected_.contains(name)) {
    bool removed = false;
    for (const auto& phone : phones_) {
      if (phone.name != name) continue;
      runEnded(phone.id);
      // The erase stands left of the || so that it runs for every phone of that name; the other
      // way round, it would be skipped after the first removal.
      removed = live_.erase(phone.id) > 0 || removed;
    }
    if (removed) changed(Field::live);
  }
  updateReceiving();
  if (connected_.empty()) setIdleStatus(texts::statusWaiting);
}

// A report with a run starts or updates the phone's live progress; one without a run ends it.
void HomeModel::phoneInfo(const std::string& phoneId, const LinkPhoneInfo& info) {
  // Live progress (kept even for a phone that is not in the list).
  if (!info.run) {
    runEnded(phoneId);
    if (live_.erase(phoneId) > 0) changed(Field::live);
  } else if (auto it = live_.find(phoneId); it == live_.end()) {
    // The time and bytesDone of the first report are stored as the run's starting point; later
    // reports leave them alone.
    live_.emplace(phoneId, LiveBackup{*info.run, 0, env_.now(), info.run->bytesDone});
    runFiles_[phoneId] = 0;
    changed(Field::live);
  } else {
    // Working on a copy keeps that starting point and allows a comparison, so observers are told
    // only when something differs.
    LiveBackup updated = it->second;
    updated.run = *info.run;
    updated.inFile = 0;
    if (updated != it->second) {
      it->second = updated;
      changed(Field::live);
    }
  }

  auto phone = std::find_if(phones_.begin(), phones_.end(), [&](const auto& p) { return p.id == phoneId; });
  if (phone == phones_.end()) return;
  phone->lastSeen = env_.now();
  LinkPhoneInfo stored = info;
  stored.run.reset();  // the progress of a run is never stored
  // Compared without the run, so a stream of progress reports does not rewrite the phones file
  // each time.
  bool differs = phone->info != stored;
  if (differs) phone->info = stored;
  changed(Field::phones);
  // Only a new report is saved; a new lastSeen alone waits for the next save.
  if (differs) savePhones();
}

void HomeModel::phoneDidPair(LinkPairedPhone phone) {
  // Pairing again replaces the old record, which would otherwise stand twice under one id.
  std::erase_if(phones_, [&](const auto& p) { return p.id == phone.id; });
  // Needs phone.id, so it comes before the move below. Were the arriving entry left in place, each
  // refresh would put this first record over the newer one in the receiver's copy.
  phoneArrived(phone.id);
  phones_.push_back(std::move(phone));
  changed(Field::phones);
  savePhones();
}

void HomeModel::phoneDidUnpair(LinkPairedPhone phone) {
  std::erase_if(phones_, [&](const auto& p) { return p.id == phone.id; });
  // Only after the record has left phones_: the leaving mark is what keeps a refresh from handing
  // it back to the receiver.
  phoneLeft(phone.id);
  changed(Field::phones);
  savePhones();
  logActivity(phone.name + std::string(texts::activityUnpairedItself));
  notify(texts::notifyUnpairedTitle, phone.name + std::string(texts::notifyUnpairedBody));
}

void HomeModel::fileDidArrive(const std::string& phoneId) {
  // Counts only while a run is open, and even for a phone that is no longer in the list.
  if (auto run = runFiles_.find(phoneId); run != runFiles_.end()) ++run->second;
  auto phone = std::find_if(phones_.begin(), phones_.end(), [&](const auto& p) { return p.id == phoneId; });
  if (phone == phones_.end()) return;
  phone->files += 1;
  phone->lastSeen = env_.now();
  changed(Field::phones);
  // Not one rewrite of phones.json per file: a few seconds later, or when the conversation ends.
  savePhonesSoon();
}

void HomeModel::runEnded(const std::string& phoneId) {
  auto run = runFiles_.find(phoneId);
  if (run == runFiles_.end()) return;
  int files = run->second;
  // With the entry gone, a second call for the same run does nothing, so a run that ends by report
  // and then by disconnection is logged once.
  runFiles_.erase(run);
  auto phone = std::find_if(phones_.begin(), phones_.end(), [&](const auto& p) { return p.id == phoneId; });
  if (phone == phones_.end() || files == 0) return;
  logActivity(phone->name + ": " + std::to_string(files) +
              std::string(files == 1 ? texts::activityRunOne : texts::activityRunMany));
}

void HomeModel::logActivity(std::string_view message) {
  // Newest first; each call adds one line, so dropping one from the end is enough to keep the
  // limit.
  activity_.insert(activity_.begin(), env_.timeOfDay(env_.now()) + "  " + std::string(message));
  if (activity_.size() > maxActivityLines) activity_.pop_back();
  changed(Field::activity);
}

void HomeModel::notify(std::string_view title, std::string_view body) { env_.notifier->notify(title, body); }

void HomeModel::setReceiving(bool receiving) {
  if (receiving_ == receiving) return;
  receiving_ = receiving;
  changed(Field::receiving);
}

void HomeModel::updateReceiving() {
  setReceiving(!connected_.empty());
  // Begins an activity when none exists or the present one is no longer held; further connections
  // reuse it.
  if (receiving_ && (!awake_ || !awake_->held())) {
    awake_ = env_.activities->begin(platform::ActivityKind::userInitiated, texts::receivingReason);
  } else if (!receiving_ && awake_) {
    awake_.reset();
  }
}

void HomeModel::setHidden(std::optional<VisibilityCheck::Result> hidden, std::string recheckAnswer) {
  if (hidden_ == hidden && recheckAnswer_ == recheckAnswer) return;
  hidden_ = hidden;
  recheckAnswer_ = std::move(recheckAnswer);
  changed(Field::hidden);
}

// A notSeen result on a first try schedules one more check with retry set, and that one schedules
// none, so a call leads to at most two checks.
void HomeModel::runVisibilityCheck(bool retry, bool recheck) {
  visibility_->check(homeId(), visibilityTimeout, whileAlive<VisibilityCheck::Result>(
      [retry, recheck](HomeModel& model, VisibilityCheck::Result result) {
        using Result = VisibilityCheck::Result;
        std::string answer;
        if (recheck && result != Result::visible)
          answer = std::string(texts::hiddenStill) + model.env_.timeOfDay(model.env_.now()) +
                   std::string(result == Result::blocked ? texts::hiddenStillBlocked : texts::hiddenStillNotSeen);
        model.setHidden(result == Result::visible ? std::nullopt : std::optional(result), std::move(answer));
        if (result == Result::notSeen && !retry) {
          model.visibilityRetry_ = model.env_.mainLoop->runAfter(
              visibilityRetryDelay, model.whileAlive([](HomeModel& m) { m.runVisibilityCheck(true); }));
        }
      }));
}

void HomeModel::checkVisibilityAgain() {
  // Takes the warning and the earlier answer away while the new check runs.
  setHidden(std::nullopt);
  runVisibilityCheck(false, true);
}

}  // namespace quen
