/*
 * Turns image ids into pictures for two providers. The QR one decodes the id to text, encodes it
 * and paints one pixel per module before enlarging; the icon one loads an SVG resource, writes the
 * colour into its source and rasterises it. Both report the resulting size through the optional
 * pointer.
 */
#include "ui/image_providers.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>

#include "app/terminal_qr.hpp"

namespace quen::ui {

QImage qrImage(const QString& text) {
  auto utf8 = text.toUtf8();
  auto modules = encodeQr(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!modules) return {};
  // One pixel per module, then whole-pixel scaling without smoothing.
  QImage small(modules->size, modules->size, QImage::Format_Mono);
  small.setColor(0, qRgb(255, 255, 255));
  small.setColor(1, qRgb(0, 0, 0));
  for (int y = 0; y < modules->size; ++y)
    for (int x = 0; x < modules->size; ++x) small.setPixel(x, y, modules->at(x, y) ? 1 : 0);
  // A 21-module code grows to 21 * 8 = 168 pixels a side.
  int side = modules->size * qrPixelsPerModule;
  return small.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB32);
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  auto image = qrImage(QUrl::fromPercentEncoding(id.toUtf8()));
  if (size) *size = image.size();
  return image;
}

QByteArray iconSource(const QString& name) {
  QFile file(":/PomsyFerrow/icons/" + name + ".svg");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // "bell/ff0000" gives the name "bell" and the colour "#ff0000"; an id without a slash is drawn
  // in black.
  auto slash = id.indexOf('/');
  QString name = slash < 0 ? id : id.left(slash);
  QString colour = slash < 0 ? QString("#000000") : "#" + id.mid(slash + 1);
  QByteArray svg = iconSource(name);
  svg.replace("currentColor", colour.toLatin1());
  QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
  QImage image(target, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; clearing them also makes an unknown icon come out
  // fully transparent.
  image.fill(Qt::transparent);
  QSvgRenderer renderer(svg);
  if (renderer.isValid()) {
    QPainter painter(&image);
    renderer.render(&painter);
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace quen::ui
