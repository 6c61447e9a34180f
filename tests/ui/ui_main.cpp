// The window tests' entry: one Qt application for all tests, drawing as the app does. Without a
// display they render offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickStyle>
#include <cstdlib>

#include "ui/window_main.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickStyle::setStyle("Basic");
  quen::ui::useSoftwareRendering();  // drawn as the app draws it
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
