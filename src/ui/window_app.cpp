#include "ui/window_app.hpp"

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "platform/folder_portal.hpp"
#include "storage/held_memory.hpp"
#include "texts.hpp"
#include "ui/appearance.hpp"
#include "ui/image_providers.hpp"
#include "ui/qt_main_loop.hpp"
#include "ui/status_notifier_item.hpp"

namespace quen::ui {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Where the pop-up goes: beside the icon's geometry, inside the screen's free area.
QPoint popupPosition(const QRect& icon, const QSize& size, const QRect& area) {
  int x = icon.center().x() - size.width() / 2;
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  // Below an icon in the upper half of the screen, above one in the lower half.
  int y = icon.center().y() < area.center().y() ? icon.bottom() + 4 : icon.top() - 4 - size.height();
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  return {x, y};
}

// The widgets' palette in the panel's colours, so the chooser follows the light or dark look.
QPalette dialogPalette(const Palette& colors) {
  QPalette palette;
  palette.setColor(QPalette::Window, colors.canvas());
  palette.setColor(QPalette::WindowText, colors.ink());
  palette.setColor(QPalette::Base, colors.card());
  palette.setColor(QPalette::AlternateBase, colors.canvas());
  palette.setColor(QPalette::Text, colors.ink());
  palette.setColor(QPalette::Button, colors.card());
  palette.setColor(QPalette::ButtonText, colors.ink());
  palette.setColor(QPalette::Highlight, colors.navy());
  palette.setColor(QPalette::HighlightedText, colors.onNavy());
  palette.setColor(QPalette::ToolTipBase, colors.card());
  palette.setColor(QPalette::ToolTipText, colors.ink());
  palette.setColor(QPalette::PlaceholderText, colors.inkSoft());
  return palette;
}

// The portal's name for the window its chooser belongs to: "x11:" and the window's id in hex on
// X11; none on Wayland, where it would take an exported handle (xdg-foreign) Qt does not give.
std::string parentWindowHandle(QWindow* window) {
  if (!window || QGuiApplication::platformName() != "xcb") return {};
  char handle[32];
  std::snprintf(handle, sizeof handle, "x11:%llx", static_cast<unsigned long long>(window->winId()));
  return handle;
}

// Where there is no portal chooser: Qt's own (or the desktop's where Qt's platform theme gives
// one): titled in a few words, its labels left as they are, the message on a line of its own, in
// the panel's light or dark colours.
std::optional<std::filesystem::path> chooseWithDialog(const std::filesystem::path& current, const Palette& colors) {
  QFileDialog dialog(nullptr, q(texts::ui::chooseFolderTitle), QString::fromStdString(current.string()));
  dialog.setObjectName("folderChooser");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setLabelText(QFileDialog::Accept, q(texts::ui::useThisFolder));
  dialog.setPalette(dialogPalette(colors));
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
    auto* message = new QLabel(q(texts::ui::chooseFolderMessage), &dialog);
    message->setObjectName("folderChooserMessage");
    message->setWordWrap(true);
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  auto files = dialog.selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  return std::filesystem::path(files.first().toStdString());
}

}  // namespace

void WindowApp::chooseFolder(std::function<void(HomeBridge::FolderChoice)> done) {
  if (window_) window_->raise();
  platform::PortalFolderQuestion question;
  question.title = texts::ui::chooseFolderTitle;
  question.acceptLabel = texts::ui::useThisFolder;
  question.currentFolder = model_.folder();
  question.parentWindow = parentWindowHandle(window_ ? window_.data() : popup_.data());
  // The desktop's own chooser through the portal, answered on this thread later; Qt's where there
  // is no portal chooser.
  portalChooser_ = platform::choosePortalFolder(
      std::move(question), loop_, [this, done = std::move(done)](platform::PortalFolderAnswer answer) {
        using Kind = platform::PortalFolderAnswer::Kind;
        switch (answer.kind) {
          case Kind::chosen: return done({answer.folder, {}});
          case Kind::cancelled: return done({});
          case Kind::failed: return done({std::nullopt, answer.why});
          case Kind::noPortal: return done({chooseWithDialog(model_.folder(), *palette_), {}});
        }
      });
}

WindowApp::WindowApp(HomeModel& model, HomeBridge::Clock now, Options options)
    : model_(model), palette_(std::make_unique<Palette>()),
      bridge_(std::make_unique<HomeBridge>(model, std::move(now))), engine_(std::make_unique<QQmlEngine>()) {
  QGuiApplication::setWindowIcon(QIcon(":/PomsyFerrow/icons/pomsy-ferrow.svg"));
  engine_->addImageProvider("qr", new QrImageProvider);
  engine_->addImageProvider("icon", new IconImageProvider);
  engine_->rootContext()->setContextProperty("home", bridge_.get());
  engine_->rootContext()->setContextProperty("colors", palette_.get());
  if (options.followDesktop) appearance_ = std::make_unique<Appearance>(*palette_);

  loop_ = std::make_shared<QtMainLoop>();
  bridge_->quitApp = [this] { quit(); };
  bridge_->folderChooser = [this](std::function<void(HomeBridge::FolderChoice)> done) { chooseFolder(std::move(done)); };
  observer_ = model_.onChange([this](HomeModel::Field field) {
    if (field == HomeModel::Field::receiving) updateTrayIcon();
  });
  if (options.tray) setUpTray();
}

WindowApp::~WindowApp() {
  model_.removeObserver(observer_);
  item_.reset();
  tray_.reset();
  // The windows go without their handlers: a window being destroyed still says it was hidden, when
  // it is no longer a QQuickWindow.
  for (QQuickWindow* window : {window_.data(), popup_.data()}) {
    if (!window) continue;
    QObject::disconnect(window, nullptr, this, nullptr);
    delete window;
  }
}

QQuickWindow* WindowApp::create(const char* file) {
  QQmlComponent component(engine_.get(), QUrl(QString("qrc:/PomsyFerrow/") + file));
  auto* object = component.create();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    qFatal("The window could not be built: %s", qPrintable(component.errorString()));
  }
  QObject::connect(window, &QQuickWindow::frameSwapped, this, [this] {
    if (firstFrameSeen_) return;
    firstFrameSeen_ = true;
    emit firstFrame();
  });
  return window;
}

void WindowApp::showWindow() {
  if (!window_) {
    window_ = create("MainWindow.qml");
    if (lastPosition_) {
      window_->setPosition(*lastPosition_);
    } else if (auto* screen = QGuiApplication::primaryScreen()) {
      // First shown in the middle of the screen.
      auto area = screen->availableGeometry();
      window_->setPosition(area.center().x() - window_->width() / 2, area.center().y() - window_->height() / 2);
    }
    // A closed window is let go, with its drawing and its items; it is built again when it is next
    // shown, where it was.
    QObject::connect(window_, &QWindow::visibleChanged, this, [this, window = window_.data()](bool visible) {
      if (visible || window != window_) return;
      lastPosition_ = window->position();
      window_.clear();
      window->deleteLater();
      QTimer::singleShot(0, this, [this] {
        engine_->collectGarbage();
        // Hand the freed pages back to the system (glibc keeps them otherwise).
        storage::giveBackFreedMemory();
      });
    });
  }
  bridge_->setTrayShown(trayShown());
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void WindowApp::showPairing() {
  model_.showPairing();
  showWindow();
}

void WindowApp::quit() {
  if (popup_) popup_->hide();
  QCoreApplication::exit(0);
}

void WindowApp::setUpTray() {
  // Two kinds of tray host: StatusNotifierItem hosts on the session bus (KDE, GNOME's AppIndicator
  // extension) and XEmbed trays on X11. The app's own item serves the first whenever a watcher runs,
  // one that starts after the app or comes back included (Qt's tray icon would choose once, at its
  // making); Qt's icon serves XEmbed, and only while no watcher runs, so that no host shows the app
  // twice (KDE's XEmbed proxy would turn the XEmbed icon into a second item).
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    setXEmbedShown(true);
    return;
  }
  item_ = std::make_unique<StatusNotifierItem>(
      bus, q(texts::appName),
      std::vector<StatusNotifierItem::MenuEntry>{{q(texts::ui::openApp), [this] { showWindow(); }},
                                                 {q(texts::ui::quit), [this] { quit(); }}});
  QObject::connect(item_.get(), &StatusNotifierItem::activated, this, [this] { showWindow(); });
  QObject::connect(item_.get(), &StatusNotifierItem::hostChanged, this, [this](bool present) {
    // Qt's icon is made only once no watcher is known to run: its making fixes, for the whole
    // process, whether Qt speaks XEmbed or StatusNotifierItem, and it must be XEmbed.
    setXEmbedShown(!present);
  });
  updateTrayIcon();
}

void WindowApp::setXEmbedShown(bool shown) {
  if (shown && !tray_) {
    // The icon is made and shown even when no tray host runs yet: on X11 Qt docks it into a tray
    // that starts later (it follows the tray's selection), and the footer then says where the app
    // stays.
    menu_ = std::make_unique<QMenu>();
    QObject::connect(menu_->addAction(q(texts::ui::openApp)), &QAction::triggered, this, [this] { showWindow(); });
    QObject::connect(menu_->addAction(q(texts::ui::quit)), &QAction::triggered, this, [this] { quit(); });
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip(q(texts::appName));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) trayClicked();
                     });
    updateTrayIcon();
    // The platform's native interface is a QObject (its class is QObject's only subclass there,
    // and its header is private to Qt). Only Qt's X11 plugin has this signal (the tray's window
    // came or went); elsewhere nothing is connected and the tray stays as it was at start.
    if (auto* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface())) {
      if (native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0)
        QObject::connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(trayHostChanged()));
    }
  }
  if (tray_) tray_->setVisible(shown);
  if (!shown && popup_) popup_->hide();
  bridge_->setTrayShown(trayShown());
}

bool WindowApp::trayShown() const {
  if (item_ && item_->hostPresent()) return true;
  // Asked only once Qt's icon exists: the question itself would fix Qt's choice of tray.
  return tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void WindowApp::trayHostChanged() {
  // Asked once the event that reported the change has been handled: Qt's own icon docks first.
  QTimer::singleShot(0, this, [this] { bridge_->setTrayShown(trayShown()); });
}

void WindowApp::updateTrayIcon() {
  if (!tray_ && !item_) return;
  QIcon icon(model_.receiving() ? ":/PomsyFerrow/icons/tray-receiving.svg" : ":/PomsyFerrow/icons/tray-idle.svg");
  if (tray_) tray_->setIcon(icon);
  if (item_) item_->setIcon(icon);
}

void WindowApp::trayClicked() {
  QRect icon = tray_ ? tray_->geometry() : QRect();
  // Only an X11 tray tells where its icon is; elsewhere (Wayland, unknown geometry) the window comes.
  if (QGuiApplication::platformName() != "xcb" || !icon.isValid() || icon.isEmpty()) {
    showWindow();
    return;
  }
  if (popup_ && popup_->isVisible()) {
    popup_->hide();
    return;
  }
  if (!popup_) {
    popup_ = create("TrayPopup.qml");
    // Let go once hidden, like the main window.
    QObject::connect(popup_, &QWindow::visibleChanged, this, [this, popup = popup_.data()](bool visible) {
      if (visible || popup != popup_) return;
      popup_.clear();
      popup->deleteLater();
    });
  }
  auto* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  auto area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 1024);
  popup_->setPosition(popupPosition(icon, popup_->size(), area));
  popup_->show();
  popup_->raise();
  popup_->requestActivate();
}

}  // namespace quen::ui
