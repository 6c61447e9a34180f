import QtQuick
import QtQuick.Window

// The home panel in a frameless pop-up by the tray icon; it goes away when it loses focus.
Window {
    id: popup
    objectName: "trayPopup"
    title: home.texts.windowTitle
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: colors.canvas
    width: 440
    height: Math.max(420, Math.min(panel.implicitHeight, 760, screen ? screen.desktopAvailableHeight - 80 : 760))
    onActiveChanged: if (!active) hide()
    HomePanel {
        id: panel
        anchors.fill: parent
        Rectangle { anchors.fill: parent; color: "transparent"; border.color: colors.line; border.width: 1 }
    }
}
