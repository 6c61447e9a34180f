import QtQuick

// The keyboard focus mark around a control.
Rectangle {
    property Item target
    anchors.fill: parent
    anchors.margins: -3
    radius: height / 2
    color: "transparent"
    border.color: colors.blue
    border.width: 2
    visible: target && target.visualFocus
}
