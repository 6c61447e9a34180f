#pragma once
// Images the views ask for by address:
//   image://qr/<percent-encoded payload>  the QR code of a pairing payload, 8 pixels per module,
//                                          dark on white, no quiet zone (the white tile gives it);
//   image://icon/<name>/<rrggbb>           one of the app's symbols in a colour, drawn from its SVG at
//                                          the requested size (device pixels, so it stays sharp).
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace quen::ui {

inline constexpr int qrPixelsPerModule = 8;

// The QR image of a text; a null image when the text does not fit a QR code.
QImage qrImage(const QString& text);

class QrImageProvider final : public QQuickImageProvider {
 public:
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

class IconImageProvider final : public QQuickImageProvider {
 public:
  IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The SVG source of a symbol from the app's resources ("" when there is none).
QByteArray iconSource(const QString& name);

}  // namespace quen::ui
