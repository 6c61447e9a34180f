#include "ui/status_notifier_item.hpp"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QTimer>
#include <QtEndian>

namespace quen::ui::tray {

// One picture of the icon: ARGB32 pixels in network byte order, row by row.
struct Pixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using Pixmaps = QList<Pixmap>;

// The tooltip: an icon name, pictures, a title and a text.
struct ToolTip {
  QString iconName;
  Pixmaps pixmaps;
  QString title;
  QString text;
};

// A menu item with its children, each child a variant holding a MenuLayout (dbusmenu's layout).
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<QDBusVariant> children;
};

// An item's properties without its children (GetGroupProperties).
struct MenuItem {
  int id = 0;
  QVariantMap properties;
};
using MenuItems = QList<MenuItem>;

// One event of EventGroup.
struct MenuEvent {
  int id = 0;
  QString name;
  QDBusVariant data{QVariant(0)};  // a value of its own: the type's signature is taken from a default one
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

}  // namespace quen::ui::tray

Q_DECLARE_METATYPE(quen::ui::tray::Pixmap)
Q_DECLARE_METATYPE(quen::ui::tray::ToolTip)
Q_DECLARE_METATYPE(quen::ui::tray::MenuLayout)
Q_DECLARE_METATYPE(quen::ui::tray::MenuItem)
Q_DECLARE_METATYPE(quen::ui::tray::MenuEvent)

namespace quen::ui::tray {

QDBusArgument& operator<<(QDBusArgument& out, const Pixmap& p) {
  out.beginStructure();
  out << p.width << p.height << p.argb;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Pixmap& p) {
  in.beginStructure();
  in >> p.width >> p.height >> p.argb;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& t) {
  out.beginStructure();
  out << t.iconName << t.pixmaps << t.title << t.text;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& t) {
  in.beginStructure();
  in >> t.iconName >> t.pixmaps >> t.title >> t.text;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& l) {
  out.beginStructure();
  out << l.id << l.properties;
  out.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const auto& child : l.children) out << child;
  out.endArray();
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& l) {
  in.beginStructure();
  in >> l.id >> l.properties >> l.children;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuItem& i) {
  out.beginStructure();
  out << i.id << i.properties;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItem& i) {
  in.beginStructure();
  in >> i.id >> i.properties;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& e) {
  out.beginStructure();
  out << e.id << e.name << e.data << e.timestamp;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& e) {
  in.beginStructure();
  in >> e.id >> e.name >> e.data >> e.timestamp;
  in.endStructure();
  return in;
}

namespace {

const char* const watcherService = "org.kde.StatusNotifierWatcher";
const char* const watcherPath = "/StatusNotifierWatcher";
const char* const itemPath = "/StatusNotifierItem";
const char* const menuPath = "/MenuBar";
constexpr int callTimeoutMs = 2000;
// A request names at most this many menu ids or events that are looked at; the rest are ignored.
constexpr qsizetype mostPerRequest = 64;

Pixmaps picturesOf(const QIcon& icon) {
  Pixmaps pictures;
  if (icon.isNull()) return pictures;
  for (int size : StatusNotifierItem::iconSizes) {
    QImage image = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.size() != QSize(size, size)) image = image.scaled(size, size).convertToFormat(QImage::Format_ARGB32);
    Pixmap p{size, size, QByteArray(size * size * 4, Qt::Uninitialized)};
    auto* out = reinterpret_cast<quint32*>(p.argb.data());
    for (int y = 0; y < size; ++y) {
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < size; ++x) out[y * size + x] = qToBigEndian(row[x]);
    }
    pictures.append(std::move(p));
  }
  return pictures;
}

}  // namespace

// org.kde.StatusNotifierItem on /StatusNotifierItem.
class ItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ none)
  Q_PROPERTY(quen::ui::tray::Pixmaps IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ none)
  Q_PROPERTY(quen::ui::tray::Pixmaps OverlayIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionIconName READ none)
  Q_PROPERTY(quen::ui::tray::Pixmaps AttentionIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ none)
  Q_PROPERTY(quen::ui::tray::ToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
 public:
  ItemAdaptor(QObject* object, StatusNotifierItem& item) : QDBusAbstractAdaptor(object), item_(item) {}

  QString category() const { return "ApplicationStatus"; }
  QString id() const { return QCoreApplication::applicationName(); }
  QString title() const { return item_.title(); }
  QString status() const { return "Active"; }
  int windowId() const { return 0; }
  QString none() const { return {}; }
  Pixmaps iconPixmap() const { return pixmaps; }
  Pixmaps noPixmaps() const { return {}; }
  ToolTip toolTip() const { return {{}, {}, item_.title(), {}}; }
  // The host shows the menu itself on a right click and sends Activate on a left click.
  bool itemIsMenu() const { return false; }
  QDBusObjectPath menu() const { return QDBusObjectPath(menuPath); }

  Pixmaps pixmaps;

 public slots:
  // The click's position is not used: the window comes, as from a tray that does not say where
  // its icon is.
  void Activate(int, int) { emit item_.activated(); }
  void SecondaryActivate(int, int) {}
  void ContextMenu(int, int) {}
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem& item_;
};

// com.canonical.dbusmenu on /MenuBar: a root (id 0) whose children are the entries, ids 1, 2, ...
class MenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
 public:
  MenuAdaptor(QObject* object, StatusNotifierItem& item) : QDBusAbstractAdaptor(object), item_(item) {}

  uint version() const { return 3; }
  QString textDirection() const { return "ltr"; }
  QString status() const { return "normal"; }
  QStringList iconThemePath() const { return {}; }

 public slots:
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 quen::ui::tray::MenuLayout& layout) {
    layout = MenuLayout{parentId, properties(parentId, propertyNames), {}};
    if (parentId == 0 && recursionDepth != 0) {
      for (int id = 1; id <= entries(); ++id)
        layout.children.append(QDBusVariant(QVariant::fromValue(MenuLayout{id, properties(id, propertyNames), {}})));
    }
    return revision;
  }
  quen::ui::tray::MenuItems GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
    MenuItems items;
    // Each known item once, however often it is asked for.
    for (int id = 0; id <= entries(); ++id)
      if (ids.contains(id)) items.append(MenuItem{id, properties(id, propertyNames)});
    return items;
  }
  QDBusVariant GetProperty(int id, const QString& name) {
    auto all = properties(id, {});
    return QDBusVariant(all.value(name, QString()));
  }
  void Event(int id, const QString& eventId, const QDBusVariant&, uint) { handle(id, eventId); }
  // The list's type spelled out: the bus finds a slot's argument types by their full names.
  QList<int> EventGroup(const QList<quen::ui::tray::MenuEvent>& events) {
    QList<int> unknown;
    for (const auto& event : events.first(std::min(events.size(), mostPerRequest))) {
      if (!known(event.id)) unknown.append(event.id);
      else handle(event.id, event.name);
    }
    return unknown;
  }
  bool AboutToShow(int) { return false; }
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    idErrors.clear();
    for (int id : ids.first(std::min(ids.size(), mostPerRequest)))
      if (!known(id)) idErrors.append(id);
    return {};
  }

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  static constexpr uint revision = 1;

  int entries() const { return static_cast<int>(item_.menu().size()); }
  bool known(int id) const { return id >= 0 && id <= entries(); }

  // An item's properties, only those asked for when the request names some.
  QVariantMap properties(int id, const QStringList& wanted) const {
    QVariantMap all;
    if (id == 0) {
      all.insert("children-display", QString("submenu"));
    } else if (known(id)) {
      all.insert("label", item_.menu()[static_cast<std::size_t>(id - 1)].label);
      all.insert("enabled", true);
      all.insert("visible", true);
    }
    if (wanted.isEmpty()) return all;
    QVariantMap some;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
      if (wanted.contains(it.key())) some.insert(it.key(), it.value());
    return some;
  }

  void handle(int id, const QString& eventId) {
    if (id < 1 || id > entries() || eventId != "clicked") return;
    // Run once the call has been answered (Quit ends the event loop).
    auto run = item_.menu()[static_cast<std::size_t>(id - 1)].run;
    QTimer::singleShot(0, &item_, [run] {
      if (run) run();
    });
  }

  StatusNotifierItem& item_;
};

}  // namespace quen::ui::tray

namespace quen::ui {

const std::vector<int> StatusNotifierItem::iconSizes = {16, 22, 24, 32, 48, 64};

namespace {

// Calls a method without waiting; `done` gets the answer (or the error) on this thread.
void callLater(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage&)> done) {
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, tray::callTimeoutMs), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [done = std::move(done)](QDBusPendingCallWatcher* w) {
                     done(w->reply());
                     w->deleteLater();
                   });
}

QDBusMessage busCall(const char* method) {
  return QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString title, std::vector<MenuEntry> menu,
                                       QObject* parent)
    : QObject(parent), bus_(std::move(bus)), title_(std::move(title)), menu_(std::move(menu)) {
  qDBusRegisterMetaType<tray::Pixmap>();
  qDBusRegisterMetaType<tray::Pixmaps>();
  qDBusRegisterMetaType<tray::ToolTip>();
  qDBusRegisterMetaType<tray::MenuLayout>();
  qDBusRegisterMetaType<tray::MenuItem>();
  qDBusRegisterMetaType<tray::MenuItems>();
  qDBusRegisterMetaType<tray::MenuEvent>();
  qDBusRegisterMetaType<tray::MenuEvents>();
  item_ = new tray::ItemAdaptor(&itemObject_, *this);
  new tray::MenuAdaptor(&menuObject_, *this);
  bus_.registerObject(tray::itemPath, &itemObject_, QDBusConnection::ExportAdaptors);
  bus_.registerObject(tray::menuPath, &menuObject_, QDBusConnection::ExportAdaptors);

  // The watcher's name is followed before it is first asked for, so no change goes unseen.
  auto* watcher = new QDBusServiceWatcher(tray::watcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // A new owner is a new watcher (a restarted panel): it knows nothing of the item yet.
            setHostPresent(!owner.isEmpty());
            if (!owner.isEmpty()) registerWithHost();
          });

  // The item's name as hosts expect it; the connection's own name if another holds it.
  service_ = QString("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid());
  auto request = busCall("RequestName");
  request << service_ << 4u;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
  callLater(bus_, request, this, [this](const QDBusMessage& reply) {
    bool owned = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                 reply.arguments().first().toUInt() == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    if (!owned) service_ = bus_.baseService();
    nameReady_ = true;
    registerWithHost();
  });
  auto ask = busCall("NameHasOwner");
  ask << QString(tray::watcherService);
  callLater(bus_, ask, this, [this](const QDBusMessage& reply) {
    if (hostKnown_) return;  // a change of owner came first and says more
    bool present = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   reply.arguments().first().toBool();
    setHostPresent(present);
    registerWithHost();
  });
}

StatusNotifierItem::~StatusNotifierItem() {
  bus_.unregisterObject(tray::itemPath);
  bus_.unregisterObject(tray::menuPath);
  // The name goes without waiting for the bus's answer (it goes with the connection anyway).
  if (nameReady_ && service_ != bus_.baseService()) {
    auto release = busCall("ReleaseName");
    release << service_;
    bus_.send(release);
  }
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
  icon_ = icon;
  item_->pixmaps = tray::picturesOf(icon);
  emit item_->NewIcon();
}

void StatusNotifierItem::setHostPresent(bool present) {
  bool changed = !hostKnown_ || present != hostPresent_;
  hostKnown_ = true;
  hostPresent_ = present;
  if (changed) emit hostChanged(present);
}

void StatusNotifierItem::registerWithHost() {
  if (!nameReady_ || !hostPresent_) return;
  auto call = QDBusMessage::createMethodCall(tray::watcherService, tray::watcherPath, tray::watcherService,
                                             "RegisterStatusNotifierItem");
  call << service_;
  callLater(bus_, call, this, [](const QDBusMessage&) {});
}

}  // namespace quen::ui

#include "status_notifier_item.moc"
