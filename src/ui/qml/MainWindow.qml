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
    height: Math.max(420, Math.min(760, screen ? screen.desktopAvailableHeight - 80 : 760))
    HomePanel {
        anchors.fill: parent
    }
}
