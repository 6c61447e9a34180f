import QtQuick

// A running backup: what it does and how far, a bar, the counts and the time left.
Item {
    id: view
    property var phone
    width: parent ? parent.width : 372
    height: column.implicitHeight + 24
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: colors.liveFill
        border.color: colors.liveLine
        border.width: 1
    }
    Column {
        id: column
        x: 12; y: 12
        width: view.width - 24
        spacing: 7
        Words {
            objectName: "liveTitle"
            text: view.phone.liveTitle || ""
            font.pixelSize: 14
            font.weight: Font.Bold
            color: colors.green
        }
        Bar { value: view.phone.liveFraction || 0; color: colors.green; track: colors.liveTrack }
        Item {
            width: parent.width
            height: counts.implicitHeight
            TabularText {
                id: counts
                objectName: "liveCounts"
                text: view.phone.liveCounts || ""
                font.pixelSize: 12
                color: colors.ink
            }
            TabularText {
                id: left
                objectName: "liveTimeLeft"
                anchors.right: parent.right
                visible: text !== ""
                text: view.phone.liveTimeLeft || ""
                font.pixelSize: 12
                color: colors.ink
            }
        }
    }
}
