#pragma once
// The window app: the main window and the tray icon with its pop-up, both showing the home panel
// on the one home model, and the look that follows the desktop's light or dark preference.
// Create after the QApplication and the model; everything runs on the application's thread.
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <memory>
#include <optional>

#include "app/home_model.hpp"
#include "ui/home_bridge.hpp"
#include "ui/palette.hpp"

class QQmlEngine;

namespace quen::platform {
class PortalFolderChooser;
}

class QSystemTrayIcon;
class QMenu;

namespace quen::ui {

class Appearance;
class QtMainLoop;
class StatusNotifierItem;

class WindowApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    bool tray = true;          // show a tray icon where a tray host exists
    bool followDesktop = true; // take light or dark from the desktop (tests set it themselves)
  };
  WindowApp(HomeModel& model, HomeBridge::Clock now, Options options);
  ~WindowApp() override;

  // Shows the main window (creating it the first time, centred) and brings it to the front.
  void showWindow();
  // Shows a new pairing code in the main window.
  void showPairing();
  // Ends the app normally: the event loop returns 0.
  void quit();

  // The main window while it is shown (none once closed: it is built again when shown).
  QQuickWindow* mainWindow() const { return window_; }
  QQuickWindow* popup() const { return popup_; }
  // The icon on an XEmbed tray (none while a StatusNotifierItem host runs, or before it is known
  // whether one does).
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // The item for StatusNotifierItem hosts (none without a session bus).
  StatusNotifierItem* statusNotifierItem() const { return item_.get(); }
  HomeBridge& bridge() { return *bridge_; }
  Palette& palette() { return *palette_; }
  QQmlEngine& engine() { return *engine_; }

  // The tray icon was clicked: the pop-up by the icon, or the window where it cannot be placed.
  void trayClicked();

 private slots:
  // The X11 tray's window came or went (an XEmbed tray host started after the app, or ended).
  void trayHostChanged();

 signals:
  // A window's first frame was drawn (the start-up benchmark waits for it).
  void firstFrame();

 private:
  QQuickWindow* create(const char* file);
  // The desktop's folder chooser through its portal, or Qt's where it has none.
  void chooseFolder(std::function<void(HomeBridge::FolderChoice)> done);
  void setUpTray();
  // Shows or hides the XEmbed icon, making it the first time it is shown.
  void setXEmbedShown(bool shown);
  void updateTrayIcon();
  // Whether a tray host shows the app's icon now.
  bool trayShown() const;

  HomeModel& model_;
  std::unique_ptr<Palette> palette_;
  std::unique_ptr<HomeBridge> bridge_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<Appearance> appearance_;
  QPointer<QQuickWindow> window_;
  QPointer<QQuickWindow> popup_;
  std::optional<QPoint> lastPosition_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<StatusNotifierItem> item_;
  int observer_ = -1;
  bool firstFrameSeen_ = false;
  // The portal's answer comes through this loop; the chooser goes before it.
  std::shared_ptr<QtMainLoop> loop_;
  std::unique_ptr<platform::PortalFolderChooser> portalChooser_;
};

}  // namespace quen::ui
