// The window tests' entry: one Qt application for all tests. Without a display they render offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickStyle>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickStyle::setStyle("Basic");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
