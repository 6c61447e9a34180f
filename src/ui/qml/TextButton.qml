import QtQuick
import QtQuick.Controls

// A plain button: a label (and a symbol) in `navy`, no frame.
Button {
    id: button
    Accessible.name: text
    Accessible.ignored: !visible
    property string iconName
    property real textSize: 13
    property int weight: Font.Medium
    property color textColor: colors.navy
    padding: 0
    // Aligned by its label's first baseline (the footer's "Quit").
    baselineOffset: topPadding + label.y + label.baselineOffset
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Row {
        spacing: 4
        opacity: button.down ? 0.6 : 1
        Icon {
            visible: button.iconName !== ""
            name: button.iconName
            color: button.textColor
            size: button.textSize
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            text: button.text
            font.pixelSize: button.textSize
            font.weight: button.weight
            color: button.textColor
        }
    }
    background: Item {
        FocusRing { target: button; radius: 4 }
    }
}
