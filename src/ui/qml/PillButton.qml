import QtQuick
import QtQuick.Controls

// The outlined button: its `navy` label on a `card` capsule with a `line` border.
Button {
    id: button
    Accessible.name: text
    Accessible.ignored: !visible
    property bool compact: false
    property string iconName
    leftPadding: compact ? 10 : 15; rightPadding: leftPadding
    topPadding: compact ? 5 : 7; bottomPadding: topPadding
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Row {
        spacing: 5
        Icon {
            visible: button.iconName !== ""
            name: button.iconName
            color: colors.navy
            size: 13
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: colors.navy
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.down ? Qt.rgba(colors.line.r, colors.line.g, colors.line.b, 0.6) : colors.card
        border.color: colors.line
        border.width: 1.2
        FocusRing { target: button }
    }
}
