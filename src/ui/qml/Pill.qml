import QtQuick

// A small capsule label, optionally with a dot before its text.
Rectangle {
    id: pill
    property string text
    property color background
    property color foreground
    property bool dot: false
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: background
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible

    Row {
        id: row
        x: 8
        y: 3
        spacing: 5
        Rectangle {
            visible: pill.dot
            width: 7; height: 7; radius: 3.5
            color: pill.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: pill.text
            font.pointSize: 11.5 * home.pointsPerPixel
            font.weight: Font.DemiBold
            color: pill.foreground
        }
    }
}
