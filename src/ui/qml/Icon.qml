import QtQuick

// One of the app's symbols, drawn from its SVG in a palette colour.
Image {
    id: icon
    property string name
    property color color: colors.ink
    property real size: 16
    width: size
    height: size
    sourceSize: Qt.size(size, size)
    source: name ? "image://icon/" + name + "/" + String(color).substring(1) : ""
    fillMode: Image.PreserveAspectFit
    Accessible.ignored: true
}
