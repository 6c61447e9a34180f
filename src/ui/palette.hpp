#pragma once
// The app's twenty colours, each with a light and a dark value, as one object the views bind to:
// switching `dark` changes every colour at once and the views redraw with the other values.
#include <QColor>
#include <QObject>

namespace quen::ui {

class Palette : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QColor navy READ navy NOTIFY changed)
  Q_PROPERTY(QColor blue READ blue NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor inkSoft READ inkSoft NOTIFY changed)
  Q_PROPERTY(QColor line READ line NOTIFY changed)
  Q_PROPERTY(QColor canvas READ canvas NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor track READ track NOTIFY changed)
  Q_PROPERTY(QColor green READ green NOTIFY changed)
  Q_PROPERTY(QColor liveFill READ liveFill NOTIFY changed)
  Q_PROPERTY(QColor liveLine READ liveLine NOTIFY changed)
  Q_PROPERTY(QColor liveTrack READ liveTrack NOTIFY changed)
  Q_PROPERTY(QColor bannerFill READ bannerFill NOTIFY changed)
  Q_PROPERTY(QColor bannerLine READ bannerLine NOTIFY changed)
  Q_PROPERTY(QColor chipGrey READ chipGrey NOTIFY changed)
  Q_PROPERTY(QColor chipGreen READ chipGreen NOTIFY changed)
  Q_PROPERTY(QColor chipAmber READ chipAmber NOTIFY changed)
  Q_PROPERTY(QColor amber READ amber NOTIFY changed)
  Q_PROPERTY(QColor chipBlue READ chipBlue NOTIFY changed)
  Q_PROPERTY(QColor onNavy READ onNavy NOTIFY changed)
  // Not one of the twenty: the warning orange of the hidden banner and a nearly full phone, and the
  // red of a destructive action (the unpair confirmation).
  Q_PROPERTY(QColor orange READ orange NOTIFY changed)
  Q_PROPERTY(QColor red READ red NOTIFY changed)

 public:
  explicit Palette(QObject* parent = nullptr);

  bool dark() const { return dark_; }
  void setDark(bool dark);

  QColor navy() const { return pick(0x02215A, 0xA9C4F5); }
  QColor blue() const { return pick(0x0B3C8C, 0x8FB4F0); }
  QColor ink() const { return pick(0x1B2333, 0xE8EBF0); }
  QColor inkSoft() const { return pick(0x5B6476, 0x9AA3B2); }
  QColor line() const { return pick(0xDDE2EA, 0x3A4150); }
  QColor canvas() const { return pick(0xF3F5F8, 0x1C1F26); }
  QColor card() const { return pick(0xFFFFFF, 0x262A33); }
  QColor track() const { return pick(0xE7EAF0, 0x3A4150); }
  QColor green() const { return pick(0x1E8E4E, 0x5FCB8A); }
  QColor liveFill() const { return pick(0xEAF8EF, 0x1F3328); }
  QColor liveLine() const { return pick(0xBFE6CC, 0x2F5A40); }
  QColor liveTrack() const { return pick(0xCFEBDA, 0x2C4A38); }
  QColor bannerFill() const { return pick(0xEAF2FC, 0x1F2A3D); }
  QColor bannerLine() const { return pick(0xC5D8F0, 0x34486A); }
  QColor chipGrey() const { return pick(0xE9ECF1, 0x343945); }
  QColor chipGreen() const { return pick(0xDDF5E6, 0x1F3A2A); }
  QColor chipAmber() const { return pick(0xFDF0CF, 0x3D3218); }
  QColor amber() const { return pick(0x8A6100, 0xF0C35A); }
  QColor chipBlue() const { return pick(0xE6EDF8, 0x24314A); }
  QColor onNavy() const { return pick(0xFFFFFF, 0x0E1420); }
  QColor orange() const { return pick(0xD96A00, 0xFF9F0A); }
  QColor red() const { return pick(0xC4262E, 0xFF6B6B); }

 signals:
  void changed();

 private:
  QColor pick(QRgb light, QRgb dark) const { return QColor::fromRgb(dark_ ? dark : light); }
  bool dark_ = false;
};

}  // namespace quen::ui
