#pragma once
// What the window tests share: a home model with fake platform pieces on Qt's event loop, its
// window app (no tray, light or dark as the test says), a clock the test moves, and ways to find,
// read, click and render the panel's items.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>

#include "../app/app_support.hpp"
#include "ui/qt_main_loop.hpp"
#include "ui/window_app.hpp"

namespace quen {

// The updater's state as a test sets it (the same door the updater's own tests use).
struct UpdaterTestPeer {
  static void change(Updater& updater, Updater::State state) { updater.change(std::move(state)); }
};

namespace testing {

struct UiFixture : HomeFixture {
  std::shared_ptr<ui::QtMainLoop> qtLoop = std::make_shared<ui::QtMainLoop>();
  double clock = clockBase;
  std::string version = "1.2.3";
  std::unique_ptr<ui::WindowApp> app;

  ~UiFixture() {
    app.reset();
    model.reset();
    QCoreApplication::processEvents();
  }

  HomeEnvironment uiEnvironment() {
    auto env = environment();
    env.mainLoop = qtLoop;
    env.now = [this] { return clock; };
    env.version = version;
    return env;
  }

  HomeModel& startModel() {
    model = std::make_unique<HomeModel>(uiEnvironment());
    return *model;
  }

  // Starts the model (unless started) and shows its window.
  ui::WindowApp& open(bool dark = false) {
    if (!model) startModel();
    app = std::make_unique<ui::WindowApp>(*model, [this] { return clock; }, ui::WindowApp::Options{false, false});
    app->palette().setDark(dark);
    app->showWindow();
    settle();
    return *app;
  }

  QQuickWindow& window() { return *app->mainWindow(); }

  // Whether the window takes keys: it becomes the active window. A compositor without a seat (no
  // keyboard) never makes it active.
  bool takesKeys() {
    window().requestActivate();
    return waitFor([&] { return window().isActive(); }, 2);
  }

  // Runs Qt's events until `done` holds or `seconds` of real time have passed.
  bool waitFor(const std::function<bool()>& done, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      QThread::msleep(5);
    }
  }

  // Lets posted work, bindings and polishing finish.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (app && app->mainWindow()) {
      (void)QTest::qWaitForWindowExposed(app->mainWindow(), 2000);
      // Positioners lay out when a frame is prepared: render one so that geometry is current.
      (void)app->mainWindow()->grabWindow();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // Items by object name, in the order they are drawn (the tree of visual children, which holds
  // the delegates of repeaters and the contents of pop-ups too).
  QList<QQuickItem*> findAll(const char* name) {
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == name) found << item;
      for (auto* child : item->childItems()) walk(child);
    };
    walk(window().contentItem());
    return found;
  }
  QQuickItem* find(const char* name) {
    auto all = findAll(name);
    return all.isEmpty() ? nullptr : all.front();
  }

  // Shown on screen: the item and every parent visible.
  bool shown(const char* name) {
    auto* item = find(name);
    return item && item->isVisible();
  }
  static QString text(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }
  QString text(const char* name) { return text(find(name)); }

  // A real mouse click at a point of an item (its centre by default).
  void click(QQuickItem* item, QPointF at = QPointF(-1, -1)) {
    ASSERT_TRUE(item);
    if (at.x() < 0) at = QPointF(item->width() / 2, item->height() / 2);
    scrollTo(item);
    QPoint point = item->mapToScene(at).toPoint();
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, point);
    settle();
  }
  void click(const char* name) { click(find(name)); }

  // Scrolls the panel so that the item is inside the window.
  void scrollTo(QQuickItem* item) {
    auto* flick = find("scroll");
    if (!flick) return;
    for (int i = 0; i < 2; ++i) {
      QPointF top = item->mapToScene(QPointF(0, 0));
      double y = flick->property("contentY").toDouble();
      if (top.y() < 0 || top.y() + item->height() > window().height())
        flick->setProperty("contentY", std::max(0.0, y + top.y() - 40));
      settle();
    }
  }

  QImage grab() {
    settle();
    return window().grabWindow();
  }
};

}  // namespace testing
}  // namespace quen
