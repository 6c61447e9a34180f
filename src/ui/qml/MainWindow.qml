import QtQuick
import QtQuick.Window

// The app's window: the home panel, 440 wide, between 420 and 900 high.
Window {
    id: window
    objectName: "mainWindow"
    title: home.texts.windowTitle
    color: colors.canvas
    width: 440
    minimumWidth: 440
    maximumWidth: 440
    minimumHeight: 420
    maximumHeight: 900
    // As high as the panel's content, from 420 up to 760 (and the screen's room): no empty canvas
    // under the footer; a taller panel scrolls.
    height: Math.max(420, Math.min(panel.implicitHeight, 760, screen ? screen.desktopAvailableHeight - 80 : 760))
    HomePanel {
        id: panel
        anchors.fill: parent
    }
}
