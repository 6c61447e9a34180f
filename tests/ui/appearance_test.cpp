// Light or dark from the desktop: the freedesktop portal's "color-scheme" on a session bus of the
// test's own (with a stand-in portal), followed live; without a preference, the system palette.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QPalette>
#include <QThread>
#include <chrono>
#include <functional>
#include <signal.h>

#include "support/private_session_bus.hpp"
#include "ui/appearance.hpp"

namespace {

// The part of the desktop portal that tells the appearance.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint scheme = 1;
 public slots:
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
    // The portal wraps the value in a second variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }
 signals:
  void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};

bool waitFor(const std::function<bool()>& done, double seconds = 5) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

QString busAddress;

TEST(Appearance, FollowsThePortalLive) {
  if (busAddress.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  auto portalBus = QDBusConnection::connectToBus(busAddress, "portal");
  ASSERT_TRUE(portalBus.isConnected());
  FakePortal portal;
  ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
  ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

  quen::ui::Palette palette;
  quen::ui::Appearance appearance(palette);
  ASSERT_TRUE(waitFor([&] { return palette.dark(); })) << "the portal's dark preference was not taken";
  EXPECT_EQ(palette.canvas(), QColor("#1C1F26"));

  auto change = [&](const char* nameSpace, const char* key, uint value) {
    emit portal.SettingChanged(nameSpace, key, QDBusVariant(QVariant::fromValue(value)));
  };
  change("org.freedesktop.appearance", "color-scheme", 2);
  ASSERT_TRUE(waitFor([&] { return !palette.dark(); })) << "a switch to light was not followed";
  EXPECT_EQ(palette.canvas(), QColor("#F3F5F8"));
  change("org.freedesktop.appearance", "color-scheme", 1);
  ASSERT_TRUE(waitFor([&] { return palette.dark(); })) << "a switch to dark was not followed";
  // Other settings leave it alone.
  change("org.gnome.desktop.interface", "color-scheme", 2);
  change("org.freedesktop.appearance", "accent-color", 2);
  EXPECT_FALSE(waitFor([&] { return !palette.dark(); }, 0.5));
  // No preference: the system palette decides (light here).
  change("org.freedesktop.appearance", "color-scheme", 0);
  ASSERT_TRUE(waitFor([&] { return !palette.dark(); }));
  portalBus.unregisterService("org.freedesktop.portal.Desktop");
}

TEST(Appearance, WithoutAPortalTheSystemPaletteDecides) {
  quen::ui::Palette palette;
  quen::ui::Appearance appearance(palette);
  QCoreApplication::processEvents();
  EXPECT_FALSE(palette.dark());
  auto original = QGuiApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor("#202020"));
  QGuiApplication::setPalette(dark);
  EXPECT_TRUE(waitFor([&] { return palette.dark(); }));
  QGuiApplication::setPalette(original);
  EXPECT_TRUE(waitFor([&] { return !palette.dark(); }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A session bus of our own, so that no desktop's real portal answers.
  quen::test::PrivateSessionBus bus;
  if (bus.available()) busAddress = QString::fromStdString(bus.address());
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  int status = 0;
  {
    QApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}

#include "appearance_test.moc"
