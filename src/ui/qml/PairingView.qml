import QtQuick

// The pairing card: the code as a QR image on a white tile, what to do on the phone, the code's
// countdown and a way to cancel it.
Column {
    id: view
    property string payload
    width: parent ? parent.width : 372
    spacing: 10

    Words {
        anchors.horizontalCenter: parent.horizontalCenter
        text: home.texts.pairYourIPhone
        font.pixelSize: 17
        font.weight: Font.Bold
        color: colors.ink
    }
    Rectangle {
        id: tile
        objectName: "qrTile"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: qr.status === Image.Ready
        width: 210; height: 210
        radius: 10
        color: "white"  // white in both appearances, so any scanner reads it
        border.color: colors.line
        border.width: 1
        Image {
            id: qr
            objectName: "qrImage"
            x: 10; y: 10
            width: 190; height: 190
            source: view.payload ? "image://qr/" + encodeURIComponent(view.payload) : ""
            smooth: false
            mipmap: false
            cache: false
            Accessible.role: Accessible.Graphic
            Accessible.name: home.texts.pairingCodeImage
            Accessible.ignored: !visible
        }
    }
    Words {
        width: parent.width
        text: home.texts.pairInstruction
        font.pixelSize: 13
        color: colors.ink
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    TabularText {
        objectName: "countdown"
        anchors.horizontalCenter: parent.horizontalCenter
        text: home.countdownLine
        font.pixelSize: 12
        color: colors.inkSoft
    }
    function focusCancel(reason) { cancelButton.forceActiveFocus(reason) }
    PillButton {
        id: cancelButton
        objectName: "cancelPairing"
        anchors.horizontalCenter: parent.horizontalCenter
        text: home.texts.cancel
        onClicked: home.cancelPairing()
    }
}
