import QtQuick

// A progress bar 8 high: a `track` capsule with a `color` capsule over it, `value` clamped to 0 ... 1.
Item {
    id: bar
    property real value: 0
    property color color
    property color track
    readonly property real fill: isNaN(value) ? 0 : Math.max(0, Math.min(1, value))
    implicitHeight: 8
    height: 8
    width: parent ? parent.width : 100
    Accessible.role: Accessible.ProgressBar
    Accessible.name: Math.floor(fill * 100) + "%"
    Accessible.ignored: !visible

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: bar.track
    }
    Rectangle {
        objectName: "barFill"
        width: bar.width * bar.fill
        height: parent.height
        radius: 4
        color: bar.color
        visible: width > 0
    }
}
