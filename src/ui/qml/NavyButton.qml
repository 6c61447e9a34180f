import QtQuick
import QtQuick.Controls

// The primary button: its label on a `navy` capsule.
Button {
    id: button
    Accessible.name: text
    Accessible.ignored: !visible
    property string iconName
    // The capsule's colour: `navy`, or red for a destructive action.
    property color fill: colors.navy
    leftPadding: 15; rightPadding: 15; topPadding: 7; bottomPadding: 7
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Row {
        spacing: 6
        Icon {
            visible: button.iconName !== ""
            name: button.iconName
            color: colors.onNavy
            size: 13
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: colors.onNavy
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.fill
        opacity: button.down ? 0.8 : 1
        FocusRing { target: button }
    }
}
