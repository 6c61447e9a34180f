import QtQuick

// The warning that phones cannot find this computer on the network, with a way to check again.
Column {
    id: banner
    objectName: "hiddenBanner"
    width: parent ? parent.width : 400
    visible: home.hiddenText !== ""
    height: visible ? implicitHeight : 0

    BannerBox {
        fill: Qt.rgba(colors.orange.r, colors.orange.g, colors.orange.b, 0.12)
        edge: Qt.rgba(colors.orange.r, colors.orange.g, colors.orange.b, 0.35)
        Row {
            spacing: 8
            Icon { name: "warning"; color: colors.orange; size: 16; anchors.verticalCenter: parent.verticalCenter }
            Words { text: home.texts.hiddenTitle; font.pixelSize: 14; font.weight: Font.Bold; color: colors.ink }
        }
        Words {
            objectName: "hiddenExplanation"
            width: parent.width
            text: home.hiddenText
            font.pixelSize: 12
            color: colors.ink
            wrapMode: Text.Wrap
        }
        PillButton { objectName: "checkAgain"; text: home.texts.checkAgain; onClicked: home.checkVisibilityAgain() }
        Words {
            objectName: "recheckAnswer"
            width: parent.width
            visible: text !== ""
            text: home.hiddenAnswer
            font.pixelSize: 12
            color: colors.inkSoft
            wrapMode: Text.Wrap
            // Each answer fades in, so a second press that finds the same is seen to answer too.
            onTextChanged: if (text !== "") appear.restart()
            NumberAnimation on opacity { id: appear; from: 0; to: 1; duration: 400; running: false }
        }
    }
    Item { width: 1; height: 18 }
}
