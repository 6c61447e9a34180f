/*
 * Switches between light and dark, emitting changed() only when the flag differs.
 */
#include "ui/palette.hpp"

namespace quen::ui {

Palette::Palette(QObject* parent) : QObject(parent) {}

void Palette::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  emit changed();
}

}  // namespace quen::ui
