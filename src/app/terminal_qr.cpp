#include "app/terminal_qr.hpp"

#include <qrencode.h>

#include <memory>

namespace quen {

std::optional<QrModules> encodeQr(std::string_view text) {
  // QRcode_encodeData takes the length, so the text may hold any byte (including NUL).
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) return std::nullopt;
  QrModules modules;
  modules.size = code->width;
  auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  modules.dark.resize(count);
  for (std::size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1) != 0;
  return modules;
}

std::string drawQr(const QrModules& modules, int quietZone) {
  if (quietZone < 0) quietZone = 0;
  const int full = modules.size + 2 * quietZone;
  // Light is drawn; outside the symbol everything is light.
  auto light = [&](int x, int y) {
    int sx = x - quietZone, sy = y - quietZone;
    if (sx < 0 || sy < 0 || sx >= modules.size || sy >= modules.size) return true;
    return !modules.at(sx, sy);
  };
  std::string out;
  for (int y = 0; y < full; y += 2) {
    for (int x = 0; x < full; ++x) {
      bool top = light(x, y);
      bool bottom = y + 1 < full ? light(x, y + 1) : false;  // below the last row: blank
      if (top && bottom) out += "\u2588";
      else if (top) out += "\u2580";
      else if (bottom) out += "\u2584";
      else out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace quen
