#pragma once
// A QR code drawn with text, for a terminal or a service's journal: two rows of modules per line
// with the UTF-8 half blocks "▀", "▄" and "█". Light modules are drawn (the terminal's text colour),
// dark modules are blank (its background), so the code reads as dark on light on the usual dark
// terminal; a light quiet zone surrounds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen {

// The modules of a QR code: true is dark. Square, row by row.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;  // size * size
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)]; }
};

// The QR code of a text (byte mode, error correction level M); none when it does not fit a code.
std::optional<QrModules> encodeQr(std::string_view text);

// The lines of the drawing, quiet zone included (each line ends with "\n").
std::string drawQr(const QrModules& modules, int quietZone = 2);

}  // namespace quen
