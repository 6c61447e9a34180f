import QtQuick

// The frame of the update banner's boxes: content inset 14 on a `bannerFill` card with a
// `bannerLine` border, items 8 apart.
Item {
    id: box
    property color fill: colors.bannerFill
    property color edge: colors.bannerLine
    default property alias content: column.data
    width: parent ? parent.width : 400
    height: column.implicitHeight + 28
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: box.fill
        border.color: box.edge
        border.width: 1
    }
    Column {
        id: column
        x: 14; y: 14
        width: box.width - 28
        spacing: 8
    }
}
