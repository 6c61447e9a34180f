#pragma once
// Light or dark: the desktop's preference as the freedesktop portal reports it (the setting
// "color-scheme" in the namespace "org.freedesktop.appearance", read over the session bus and
// followed while it changes), else the lightness of the system palette's window colour.
#include <QDBusVariant>
#include <QObject>
#include <optional>

#include "ui/palette.hpp"

namespace quen::ui {

class Appearance : public QObject {
  Q_OBJECT
 public:
  explicit Appearance(Palette& palette, QObject* parent = nullptr);

  // The portal's value: 1 prefers dark, 2 prefers light, anything else no preference.
  void setPortalScheme(std::optional<uint> scheme);

 private slots:
  void portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply();
  static std::optional<uint> schemeOf(const QVariant& value);

  Palette& palette_;
  std::optional<uint> portalScheme_;
};

}  // namespace quen::ui
