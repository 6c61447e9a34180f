#pragma once
// The app's item for tray hosts that speak the StatusNotifierItem protocol over the session bus
// (KDE Plasma, GNOME's AppIndicator extension): an org.kde.StatusNotifierItem object with the icon,
// the tooltip and a com.canonical.dbusmenu menu, registered with org.kde.StatusNotifierWatcher
// whenever a program owns that name: at start, when a tray host starts after the app, and again
// each time the host comes back (a panel restart).
// Any program of the user's session can call these objects, so the item acts only on the few menu
// ids and events it knows, reads no more of a request than it needs, and ignores everything else.
#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace quen::ui {

namespace tray {
class ItemAdaptor;
class MenuAdaptor;
}  // namespace tray

class StatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  struct MenuEntry {
    QString label;
    std::function<void()> run;
  };
  // The icon's sizes sent to the host, in pixels (a host picks the one that fits its panel).
  static const std::vector<int> iconSizes;

  // Exports the item on `bus` (connected) and registers it with the watcher once there is one.
  StatusNotifierItem(QDBusConnection bus, QString title, std::vector<MenuEntry> menu, QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  void setIcon(const QIcon& icon);
  // Whether a watcher owns its name (the item is registered with it, or on its way).
  bool hostPresent() const { return hostPresent_; }

  // The properties and menu as the objects give them (read by the adaptors).
  const QString& title() const { return title_; }
  const std::vector<MenuEntry>& menu() const { return menu_; }
  const QIcon& icon() const { return icon_; }

 signals:
  // The host's Activate: a click on the item.
  void activated();
  // The first answer to whether a watcher runs, and every change after it.
  void hostChanged(bool present);

 private:
  void setHostPresent(bool present);
  void registerWithHost();

  QDBusConnection bus_;
  QString title_;
  std::vector<MenuEntry> menu_;
  QIcon icon_;
  QString service_;
  QObject itemObject_;
  QObject menuObject_;
  tray::ItemAdaptor* item_ = nullptr;  // owned by itemObject_
  bool nameReady_ = false;
  bool hostKnown_ = false;
  bool hostPresent_ = false;
};

}  // namespace quen::ui
