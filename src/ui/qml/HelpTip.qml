import QtQuick
import QtQuick.Controls

// A pointer help text in the panel's colours (dark with the dark appearance), placed below its
// control, right-aligned with it, so it covers nothing above (such as "Pair another").
ToolTip {
    id: tip
    delay: 600
    x: parent ? parent.width - width : 0
    y: parent ? parent.height + 6 : 0
    padding: 8
    contentItem: Text {
        text: tip.text
        font.pixelSize: 12
        color: colors.ink
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        objectName: "tipBackground"
        radius: 6
        color: colors.card
        border.color: colors.line
        border.width: 1
    }
}
