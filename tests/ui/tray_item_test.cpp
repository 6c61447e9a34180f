// The app's StatusNotifierItem on a session bus of the test's own, with a stand-in watcher on a
// second connection (the tray host's side): the item registers with a watcher that comes after the
// app and again after it restarts, Qt's XEmbed icon is made only while no watcher runs, and the
// icon the host reads (and the NewIcon signal that tells it to read again) follows the receiving
// state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QQuickStyle>
#include <QSystemTrayIcon>
#include <signal.h>

#include "support/private_session_bus.hpp"
#include "texts.hpp"
#include "ui/status_notifier_item.hpp"
#include "ui_support.hpp"

namespace {

QString busAddress;

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The watcher of a tray host: it records the items that register.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  QStringList items;
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
 public slots:
  void RegisterStatusNotifierItem(const QString& service) { items.append(service); }
  void RegisterStatusNotifierHost(const QString&) {}
};

class Counter : public QObject {
  Q_OBJECT
 public:
  int count = 0;
 public slots:
  void bump() { ++count; }
};

struct Picture {
  int width = 0;
  int height = 0;
  QByteArray argb;
  bool operator==(const Picture&) const = default;
};

class TrayItemTest : public ::testing::Test, protected quen::testing::UiFixture {
 protected:
  void SetUp() override {
    if (busAddress.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    host = QDBusConnection::connectToBus(busAddress, "host");
    ASSERT_TRUE(host.isConnected());
  }
  void TearDown() override {
    host.unregisterService("org.kde.StatusNotifierWatcher");
    host.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("host");
  }

  void startWatcher() {
    ASSERT_TRUE(host.registerObject("/StatusNotifierWatcher", &watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));
  }
  void stopWatcher() {
    host.unregisterService("org.kde.StatusNotifierWatcher");
    host.unregisterObject("/StatusNotifierWatcher");
  }

  void startApp() {
    startModel();
    app = std::make_unique<quen::ui::WindowApp>(*model, [this] { return clock; },
                                                quen::ui::WindowApp::Options{true, false});
    app->showWindow();
    settle();
  }

  QVariant property(const QString& service, const char* name) {
    auto get = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << QString(name);
    // Answered on this thread (the app's objects live here), so the test runs events while it waits.
    QDBusPendingCall call = host.asyncCall(get, 5000);
    waitFor([&] { return call.isFinished(); }, 10);
    auto reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
  }

  std::vector<Picture> pictures(const QString& service) {
    std::vector<Picture> all;
    auto value = property(service, "IconPixmap");
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return all;
    const auto arg = value.value<QDBusArgument>();  // const: read, not written
    arg.beginArray();
    while (!arg.atEnd()) {
      Picture p;
      arg.beginStructure();
      arg >> p.width >> p.height >> p.argb;
      arg.endStructure();
      all.push_back(p);
    }
    arg.endArray();
    return all;
  }

  QDBusConnection host{QString()};
  FakeWatcher watcher;
};

TEST_F(TrayItemTest, RegistersWithAWatcherThatComesLaterAndAgainAfterItsRestart) {
  startApp();
  // No watcher: Qt's icon stands for XEmbed trays; there is no host, so the footer says so.
  ASSERT_TRUE(waitFor([&] { return app->trayIcon() != nullptr; })) << "no XEmbed icon without a watcher";
  EXPECT_TRUE(app->trayIcon()->isVisible());
  EXPECT_EQ(text("footer"), q(quen::texts::ui::footerNoTray));

  startWatcher();
  ASSERT_TRUE(waitFor([&] { return watcher.items.size() == 1; })) << "no registration with a later watcher";
  auto service = watcher.items.first();
  EXPECT_TRUE(waitFor([&] { return !app->trayIcon()->isVisible(); })) << "the XEmbed icon stayed";
  EXPECT_TRUE(waitFor([&] { return text("footer") == q(quen::texts::ui::footerTray); }));
  auto idle = pictures(service);
  ASSERT_EQ(idle.size(), quen::ui::StatusNotifierItem::iconSizes.size());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    int size = quen::ui::StatusNotifierItem::iconSizes[i];
    EXPECT_EQ(idle[i].width, size);
    EXPECT_EQ(idle[i].height, size);
    EXPECT_EQ(idle[i].argb.size(), size * size * 4);
  }
  EXPECT_EQ(property(service, "ToolTip").isValid(), true);
  EXPECT_EQ(property(service, "Title").toString(), "Pomsy Ferrow");

  // A restarted watcher: the item registers with it again; meanwhile the XEmbed icon is back.
  stopWatcher();
  EXPECT_TRUE(waitFor([&] { return app->trayIcon()->isVisible(); })) << "no XEmbed icon once the watcher went";
  startWatcher();
  ASSERT_TRUE(waitFor([&] { return watcher.items.size() == 2; })) << "no registration with the restarted watcher";
  EXPECT_EQ(watcher.items[1], service);
  EXPECT_TRUE(waitFor([&] { return !app->trayIcon()->isVisible(); }));
}

TEST_F(TrayItemTest, TheHostsIconFollowsReceiving) {
  startWatcher();
  startApp();
  ASSERT_TRUE(waitFor([&] { return watcher.items.size() == 1; })) << "no registration with a watcher there at start";
  // A watcher at start: Qt's icon is never made, so Qt cannot show a second item of its own.
  EXPECT_EQ(app->trayIcon(), nullptr);
  EXPECT_TRUE(waitFor([&] { return text("footer") == q(quen::texts::ui::footerTray); }));
  auto service = watcher.items.first();
  Counter newIcon;
  ASSERT_TRUE(host.connect(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon", &newIcon,
                           SLOT(bump())));
  auto idle = pictures(service);
  ASSERT_FALSE(idle.empty());

  model->handleEvent(quen::LinkReceiver::Connected{"Ada's iPhone"});
  ASSERT_TRUE(waitFor([&] { return newIcon.count >= 1; })) << "no NewIcon when a phone connected";
  auto receiving = pictures(service);
  EXPECT_EQ(receiving.size(), idle.size());
  EXPECT_NE(receiving, idle);
  model->handleEvent(quen::LinkReceiver::Disconnected{"Ada's iPhone"});
  ASSERT_TRUE(waitFor([&] { return newIcon.count >= 2; })) << "no NewIcon when the phone left";
  EXPECT_EQ(pictures(service), idle);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickStyle::setStyle("Basic");
  // A session bus of our own, so that no desktop's real tray host answers.
  quen::test::PrivateSessionBus bus;
  if (bus.available()) busAddress = QString::fromStdString(bus.address());
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  int status = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    status = RUN_ALL_TESTS();
  }
  return status;
}

#include "tray_item_test.moc"
