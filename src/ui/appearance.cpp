#include "ui/appearance.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace quen::ui {

namespace {
const char* const portalService = "org.freedesktop.portal.Desktop";
const char* const portalPath = "/org/freedesktop/portal/desktop";
const char* const settingsInterface = "org.freedesktop.portal.Settings";
const char* const appearanceNamespace = "org.freedesktop.appearance";
const char* const schemeKey = "color-scheme";
}  // namespace

Appearance::Appearance(Palette& palette, QObject* parent) : QObject(parent), palette_(palette) {
  qApp->installEventFilter(this);
  apply();
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The slot's argument type must be known by name before the bus can match the signal to it.
  qRegisterMetaType<QDBusVariant>();
  bus.connect(QString(), portalPath, settingsInterface, "SettingChanged", this,
              SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
  // Asked without waiting: the palette's answer stands until the portal's arrives.
  auto call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
  call << QString(appearanceNamespace) << QString(schemeKey);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QVariant> reply = *w;
    if (!reply.isError()) setPortalScheme(schemeOf(reply.value()));
    w->deleteLater();
  });
}

std::optional<uint> Appearance::schemeOf(const QVariant& value) {
  QVariant v = value;
  // The portal's Read wraps the value in a variant, sometimes twice.
  for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  if (v.userType() == qMetaTypeId<QDBusArgument>()) return std::nullopt;
  bool ok = false;
  uint scheme = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

void Appearance::portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
  if (nameSpace != appearanceNamespace || key != schemeKey) return;
  setPortalScheme(schemeOf(value.variant()));
}

void Appearance::setPortalScheme(std::optional<uint> scheme) {
  portalScheme_ = scheme;
  apply();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) apply();
  return QObject::eventFilter(watched, event);
}

void Appearance::apply() {
  if (portalScheme_ == 1u) return palette_.setDark(true);
  if (portalScheme_ == 2u) return palette_.setDark(false);
  // No preference from the portal: the system palette's window colour decides.
  palette_.setDark(QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
}

}  // namespace quen::ui
