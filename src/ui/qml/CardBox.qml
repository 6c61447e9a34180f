import QtQuick

// A card: its content inset by `padding`, on a rounded `card` fill with a `line` border and a faint
// shadow below.
Item {
    id: box
    property real padding: 14
    default property alias content: inner.data
    implicitHeight: inner.childrenRect.height + 2 * padding
    implicitWidth: 400
    width: parent ? parent.width : implicitWidth
    height: implicitHeight

    Rectangle {  // shadow: black at 4 %, one down, softened by a wider faint ring
        x: -1; y: 0; width: parent.width + 2; height: parent.height + 2
        radius: 13
        color: Qt.rgba(0, 0, 0, 0.02)
    }
    Rectangle {
        x: 0; y: 1; width: parent.width; height: parent.height
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.04)
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: colors.card
        border.color: colors.line
        border.width: 1
    }
    Item {
        id: inner
        x: box.padding
        y: box.padding
        width: box.width - 2 * box.padding
        height: childrenRect.height
    }
}
