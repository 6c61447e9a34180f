#pragma once
// The home model as the views see it: every value the panel shows as a property with a change
// signal (driven by the model's onChange), the texts already made, and the user's actions as
// invokable methods. One bridge serves the window and the tray's pop-up alike.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/home_model.hpp"

namespace quen::ui {

class HomeBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool receiving READ receiving NOTIFY receivingChanged)
  Q_PROPERTY(QString folderText READ folderText NOTIFY folderChanged)
  Q_PROPERTY(QVariantList phones READ phones NOTIFY phonesChanged)
  Q_PROPERTY(QStringList activity READ activity NOTIFY activityChanged)
  Q_PROPERTY(QString pairingPayload READ pairingPayload NOTIFY pairingChanged)
  Q_PROPERTY(QString countdownLine READ countdownLine NOTIFY countdownChanged)
  Q_PROPERTY(bool stayAwake READ stayAwake NOTIFY preferencesChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY preferencesChanged)
  Q_PROPERTY(QString stayAwakeDetail READ stayAwakeDetail NOTIFY preferencesChanged)
  Q_PROPERTY(QString updatePillLook READ updatePillLook NOTIFY updateChanged)
  Q_PROPERTY(QString updatePillText READ updatePillText NOTIFY updateChanged)
  Q_PROPERTY(QString bannerLook READ bannerLook NOTIFY updateChanged)
  Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY updateChanged)
  Q_PROPERTY(QString bannerNotes READ bannerNotes NOTIFY updateChanged)
  Q_PROPERTY(double bannerFraction READ bannerFraction NOTIFY updateChanged)
  // False for a copy the package manager installed: an update is then only told, never offered.
  Q_PROPERTY(bool updateInstallable READ updateInstallable NOTIFY updateChanged)
  // The program file was replaced under the running app (a package upgrade): a restart finishes it.
  Q_PROPERTY(bool restartToFinishUpdate READ restartToFinishUpdate NOTIFY updateChanged)
  Q_PROPERTY(QString hiddenText READ hiddenText NOTIFY hiddenChanged)
  // After "Check again" found the same: when it checked, so the press has a visible answer.
  Q_PROPERTY(QString hiddenAnswer READ hiddenAnswer NOTIFY hiddenChanged)
  Q_PROPERTY(QString footerText READ footerText NOTIFY footerChanged)
  // Font sizes of half a point (11.5, 12.5) are set as point sizes: this many points make one
  // pixel of the panel (72 / the screen's logical dots per inch), so `size * pointsPerPixel` is a
  // point size drawn `size` pixels high, as the whole-pixel sizes are.
  Q_PROPERTY(double pointsPerPixel READ pointsPerPixel CONSTANT)

 public:
  using Clock = std::function<double()>;
  HomeBridge(HomeModel& model, Clock now, QObject* parent = nullptr);
  ~HomeBridge() override;

  // What a folder chooser answered: the folder; none when cancelled; or why none came (`problem`,
  // one of the texts::ui::chooser... reasons).
  struct FolderChoice {
    std::optional<std::filesystem::path> folder;
    std::string problem;
  };
  // What the app does for the actions that need more than the model. The folder chooser answers
  // later (never inside the call when it shows the desktop's own chooser), once per call.
  std::function<void(std::function<void(FolderChoice)>)> folderChooser;
  std::function<void()> quitApp;
  std::function<void(const Updater::Update&)> installUpdate;  // none: the build cannot install

  // Whether a folder chooser is open (until its answer has been used).
  bool choosingFolder() const { return choosingFolder_; }

  // Whether a tray host shows the app's icon (chooses the footer's wording).
  void setTrayShown(bool shown);

  QVariantMap texts() const { return texts_; }
  QString version() const;
  QString status() const;
  bool receiving() const;
  QString folderText() const;
  QVariantList phones() const { return phones_; }
  QStringList activity() const;
  QString pairingPayload() const { return payload_; }
  QString countdownLine() const { return countdown_; }
  bool stayAwake() const;
  bool launchAtLogin() const;
  QString stayAwakeDetail() const;
  bool updateInstallable() const { return model_.updateInstallable(); }
  bool restartToFinishUpdate() const { return model_.restartToFinishUpdate(); }
  QString updatePillLook() const;
  QString updatePillText() const;
  QString bannerLook() const;
  QString bannerTitle() const;
  QString bannerNotes() const;
  double bannerFraction() const;
  QString hiddenText() const;
  QString hiddenAnswer() const;
  QString footerText() const;
  double pointsPerPixel() const;

  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void openFolder();
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void showPairing();
  Q_INVOKABLE void cancelPairing();
  Q_INVOKABLE void unpair(const QString& phoneId);
  Q_INVOKABLE void setStayAwake(bool on);
  Q_INVOKABLE void setLaunchAtLogin(bool on);
  Q_INVOKABLE void install();
  Q_INVOKABLE void checkVisibilityAgain();
  Q_INVOKABLE void quit();

  // Recomputes the texts that depend on the clock (the countdown, elapsed and remaining times).
  // The bridge's own timer calls it: every second while a code or a backup is shown, else every
  // minute. Tests call it after moving their clock.
  void tick();
  // The current interval of that timer in milliseconds.
  int tickInterval() const { return ticker_.interval(); }
  // Milliseconds until its next tick.
  int untilNextTick() const { return ticker_.remainingTime(); }

 signals:
  void statusChanged();
  void receivingChanged();
  void folderChanged();
  void phonesChanged();
  void activityChanged();
  void pairingChanged();
  void countdownChanged();
  void preferencesChanged();
  void updateChanged();
  void hiddenChanged();
  void footerChanged();

 private:
  void modelChanged(HomeModel::Field field);
  void refreshPhones();
  void refreshPairing();
  void refreshCountdown();
  void adjustTicker();

  HomeModel& model_;
  Clock now_;
  int observer_;
  QVariantMap texts_;
  QVariantList phones_;
  QString payload_;
  QString countdown_;
  double shownAt_ = 0;
  bool trayShown_ = false;
  bool choosingFolder_ = false;  // a folder chooser is open: a second press opens no other
  QTimer ticker_;
};

}  // namespace quen::ui
