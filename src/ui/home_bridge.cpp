/*
 * Turns the home model's state into the strings, lists and maps the views read, and passes the
 * user's actions back to the model or to callbacks the app sets. Simple values are read from the
 * model at each call, so a change needs only its signal. The phone list, pairing payload and
 * countdown line are kept in members and compared with their former value before a signal goes
 * out. Model changes enter through modelChanged, the passing of time through tick, and both lead
 * to the refresh methods.
 */
#include "ui/home_bridge.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "app/display_texts.hpp"
#include "texts.hpp"

namespace quen::ui {

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The look reaches the views as a string. The none case leaves the switch for the last return,
// which also catches a value outside the enum.
QString pillLook(display::UpdatePill::Look look) {
  using L = display::UpdatePill::Look;
  switch (look) {
    case L::upToDate: return "upToDate";
    case L::available: return "available";
    case L::checking: return "checking";
    case L::checkButton: return "checkButton";
    case L::none: break;
  }
  return "none";
}

QString bannerLookName(display::UpdateBanner::Look look) {
  using L = display::UpdateBanner::Look;
  switch (look) {
    case L::offer: return "offer";
    case L::downloading: return "downloading";
    case L::installing: return "installing";
    case L::failedInstall: return "failedInstall";
    case L::failedCheck: return "failedCheck";
    case L::none: break;
  }
  return "none";
}

// The keys are the names the views look up. The constructor calls this once and the property is
// constant, so a later change to the map would reach no view.
QVariantMap allTexts() {
  namespace t = texts::ui;
  QVariantMap m;
  auto add = [&](const char* key, std::string_view text) { m.insert(key, q(text)); };
  add("windowTitle", t::windowTitle);
  add("versionPrefix", t::versionPrefix);
  add("checkForUpdates", t::checkForUpdates);
  add("backupFolder", t::backupFolder);
  add("show", t::show);
  add("change", t::change);
  add("iPhones", t::iPhones);
  add("pairAnother", t::pairAnother);
  add("noPhoneYet", t::noPhoneYet);
  add("pairInvitation", t::pairInvitation);
  add("pairAnIPhone", t::pairAnIPhone);
  add("recentActivity", t::recentActivity);
  add("preferences", t::preferences);
  add("stayAwakeTitle", t::stayAwakeTitle);
  add("openAtLogin", t::openAtLogin);
  add("quit", t::quit);
  add("unpair", t::unpair);
  add("unpairHelp", t::unpairHelp);
  add("unpairTitle", t::unpairTitle);
  add("unpairThisIPhone", t::unpairThisIPhone);
  add("unpairMessage", t::unpairMessage);
  add("cancel", t::cancel);
  add("pairYourIPhone", t::pairYourIPhone);
  add("pairInstruction", t::pairInstruction);
  add("pairingCodeImage", t::pairingCodeImage);
  add("updateTakesAMoment", t::updateTakesAMoment);
  add("updatePackagedHint", texts::updatePackagedHint);
  add("updateRestartToFinish", texts::updateRestartToFinish);
  add("whatsNew", t::whatsNew);
  add("hideNotes", t::hideNotes);
  add("update", t::update);
  add("tryAgain", t::tryAgain);
  add("hiddenTitle", texts::hiddenTitle);
  add("checkAgain", texts::hiddenCheckAgain);
  return m;
}

}  // namespace

// The refreshes run before adjustTicker, which picks the interval from the payload they set. With
// no pairing code the empty payload equals the initial one, so refreshPairing returns without a
// signal.
HomeBridge::HomeBridge(HomeModel& model, Clock now, QObject* parent)
    : QObject(parent), model_(model), now_(std::move(now)), texts_(allTexts()) {
  observer_ = model_.onChange([this](HomeModel::Field field) { modelChanged(field); });
  QObject::connect(&ticker_, &QTimer::timeout, this, &HomeBridge::tick);
  refreshPairing();
  refreshPhones();
  adjustTicker();
}

// The observer's lambda holds this bridge, so it must be gone before the bridge is. The model
// therefore has to outlive the bridge.
HomeBridge::~HomeBridge() { model_.removeObserver(observer_); }

void HomeBridge::modelChanged(HomeModel::Field field) {
  using F = HomeModel::Field;
  switch (field) {
    case F::folder: emit folderChanged(); break;
    // Both fields feed the same list, and a backup that starts or ends can also switch the timer
    // between seconds and minutes.
    case F::phones:
    case F::live:
      refreshPhones();
      adjustTicker();
      break;
    case F::status: emit statusChanged(); break;
    case F::activity: emit activityChanged(); break;
    case F::pairingCode:
      refreshPairing();
      // Needed after refreshPairing, which stops the timer when the code changes: without this
      // call the countdown and the phones' times would stand still.
      adjustTicker();
      break;
    case F::receiving: emit receivingChanged(); break;
    case F::launchAtLogin:
    case F::stayAwake:
    case F::onPower: emit preferencesChanged(); break;
    case F::update: emit updateChanged(); break;
    case F::hidden: emit hiddenChanged(); break;
  }
}

void HomeBridge::setTrayShown(bool shown) {
  if (trayShown_ == shown) return;
  trayShown_ = shown;
  emit footerChanged();
}

QString HomeBridge::version() const { return q(model_.version()); }
QString HomeBridge::status() const { return q(model_.status()); }
bool HomeBridge::receiving() const { return model_.receiving(); }
QString HomeBridge::folderText() const { return q(display::folderText(model_.folder(), model_.homeDirectory())); }

QStringList HomeBridge::activity() const {
  QStringList lines;
  for (const auto& line : model_.activity()) {
    // Keeps the first five lines in the model's order; of seven, the last two are left out.
    if (lines.size() == 5) break;
    lines << q(line);
  }
  return lines;
}

bool HomeBridge::stayAwake() const { return model_.stayAwake(); }
bool HomeBridge::launchAtLogin() const { return model_.launchAtLogin(); }
QString HomeBridge::stayAwakeDetail() const {
  return q(display::stayAwakeDetail(model_.stayAwake(), model_.onPower(), model_.hasInternalBattery()));
}

QString HomeBridge::updatePillLook() const { return pillLook(display::updatePill(model_.update()).look); }
QString HomeBridge::updatePillText() const { return q(display::updatePill(model_.update()).text); }
QString HomeBridge::bannerLook() const { return bannerLookName(display::updateBanner(model_.update()).look); }
QString HomeBridge::bannerTitle() const { return q(display::updateBanner(model_.update()).title); }
QString HomeBridge::bannerNotes() const { return q(display::updateBanner(model_.update()).notes); }
double HomeBridge::bannerFraction() const { return display::updateBanner(model_.update()).fraction; }

QString HomeBridge::hiddenAnswer() const { return q(model_.recheckAnswer()); }

// Empty both when there is no result yet and when the check found the icon visible.
QString HomeBridge::hiddenText() const {
  if (!model_.hidden()) return {};
  switch (*model_.hidden()) {
    case VisibilityCheck::Result::visible: return {};
    case VisibilityCheck::Result::blocked: return q(texts::hiddenBlocked);
    case VisibilityCheck::Result::notSeen: break;
  }
  return q(texts::hiddenNotSeen);
}

double HomeBridge::pointsPerPixel() const {
  auto* screen = QGuiApplication::primaryScreen();
  // At 96 dots per inch the result is 0.75, so a size of 11.5 pixels becomes 8.625 points. Without
  // a screen, or with a density of zero or less, 96 is assumed.
  double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
  return 72.0 / (dpi > 0 ? dpi : 96.0);
}

QString HomeBridge::footerText() const { return q(trayShown_ ? texts::ui::footerTray : texts::ui::footerNoTray); }

void HomeBridge::refreshPhones() {
  // Read once, so that all phones are described at the same moment.
  double now = now_();
  QVariantList list;
  for (const auto& phone : model_.phones()) {
    auto t = display::phoneTexts(phone, now);
    QVariantMap m;
    m["id"] = q(phone.id);
    m["name"] = q(phone.name);
    m["subtitle"] = q(t.subtitle);
    m["plainLine"] = t.plainLine ? q(*t.plainLine) : QString();
    m["libraryLine"] = t.libraryLine ? q(*t.libraryLine) : QString();
    m["backedUpLine"] = t.backedUpLine ? q(*t.backedUpLine) : QString();
    m["lastBackup"] = t.lastBackup ? q(*t.lastBackup) : QString();
    // The storage keys exist only when this is true, as the live keys do with hasLive; the
    // optional lines above are instead present but empty.
    m["hasStorage"] = t.storage.has_value();
    if (t.storage) {
      m["storageUsed"] = q(t.storage->used);
      m["storageFree"] = q(t.storage->free);
      m["nearlyFull"] = t.storage->nearlyFull;
      m["storageFraction"] = t.storage->fraction;
    }
    auto live = model_.live().find(phone.id);
    m["hasLive"] = live != model_.live().end();
    if (live != model_.live().end()) {
      auto l = display::liveTexts(live->second, now);
      m["liveTitle"] = q(l.title);
      m["liveFraction"] = l.fraction;
      m["liveCounts"] = q(l.counts);
      m["liveTimeLeft"] = l.timeLeft ? q(*l.timeLeft) : QString();
    }
    list << m;
  }
  // The views redraw only when something they show is different.
  if (list == phones_) return;
  // Stored before the signal, since a view answering it reads the property at once.
  phones_ = std::move(list);
  emit phonesChanged();
}

void HomeBridge::refreshPairing() {
  QString payload = model_.pairingCode() ? q(quen::pairingPayload(*model_.pairingCode())) : QString();
  if (payload == payload_) return;
  payload_ = payload;
  // A new code starts a new countdown from the moment it is shown, and the ticks follow that
  // moment: whole seconds after the code appeared (adjustTicker starts the timer again).
  shownAt_ = now_();
  // If a backup already has the timer at 1000 ms, adjustTicker would leave it running in its old
  // phase; stopping it first forces a new start.
  ticker_.stop();
  emit pairingChanged();
  refreshCountdown();
}

void HomeBridge::refreshCountdown() {
  // Without a code the line is empty, so withdrawing the code also clears the countdown.
  QString line = payload_.isEmpty() ? QString() : q(display::countdownLine(shownAt_, now_()));
  if (line == countdown_) return;
  countdown_ = line;
  emit countdownChanged();
}

void HomeBridge::tick() {
  refreshCountdown();
  refreshPhones();
}

void HomeBridge::adjustTicker() {
  bool everySecond = !payload_.isEmpty() || !model_.live().empty();
  int interval = everySecond ? 1000 : 60000;
  // A timer with the right interval is left alone. Restarting it at each live change would put off
  // the tick again and again when changes come faster than once a second.
  if (ticker_.isActive() && ticker_.interval() == interval) return;
  // Seconds need exact ticks for an even countdown; for minutes, accuracy to a whole second is
  // enough.
  ticker_.setTimerType(everySecond ? Qt::PreciseTimer : Qt::VeryCoarseTimer);
  ticker_.start(interval);
}

void HomeBridge::checkForUpdates() { model_.updater().check(true); }
void HomeBridge::openFolder() { model_.openFolder(); }

void HomeBridge::chooseFolder() {
  if (!folderChooser || choosingFolder_) return;
  // Set before the call because the chooser may answer inside it; set afterwards, the flag would
  // stay true and block later presses.
  choosingFolder_ = true;
  folderChooser([this](FolderChoice choice) {
    choosingFolder_ = false;
    // A cancelled choice carries neither folder nor problem, and so changes and logs nothing.
    if (choice.folder) model_.setFolder(*choice.folder);
    else if (!choice.problem.empty())
      model_.logActivity(std::string(texts::ui::folderNotChanged) + choice.problem + ".");
  });
}

void HomeBridge::showPairing() { model_.showPairing(); }
void HomeBridge::cancelPairing() { model_.cancelPairing(); }

// The views know only the id, so the phone is looked up in the model; an id no longer there does
// nothing.
void HomeBridge::unpair(const QString& phoneId) {
  auto id = phoneId.toStdString();
  for (const auto& phone : model_.phones()) {
    if (phone.id == id) {
      model_.unpair(phone);
      // Leaves the loop at once, as unpairing may change the list it runs over.
      return;
    }
  }
}

void HomeBridge::setStayAwake(bool on) { model_.setStayAwake(on); }
void HomeBridge::setLaunchAtLogin(bool on) { model_.setLaunchAtLogin(on); }

void HomeBridge::install() {
  if (!model_.updateInstallable()) return;  // the package manager's copy never replaces itself
  const auto& state = model_.update();
  if (state.update && installUpdate) installUpdate(*state.update);
}

void HomeBridge::checkVisibilityAgain() { model_.checkVisibilityAgain(); }

void HomeBridge::quit() {
  // Calling an empty std::function throws, so an unset callback makes this do nothing.
  if (quitApp) quitApp();
}

}  // namespace quen::ui
