import QtQuick
import QtQuick.Controls

// A paired phone: its name and what it reported, a running backup, and a way to unpair it.
CardBox {
    id: card
    property var phone
    property alias unpairButton: unpairButton
    signal remove()
    padding: 14

    Column {
        width: parent.width
        Item {
            width: parent.width
            height: Math.max(header.implicitHeight, unpairButton.implicitHeight)
            Row {
                id: header
                spacing: 10
                anchors.verticalCenter: parent.verticalCenter
                Icon { name: "iphone"; color: colors.inkSoft; size: 24; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    spacing: 1
                    width: card.width - 28 - 34 - unpairButton.width - 10
                    // A long name takes a second line; the subtitle wraps, so "seen …" always shows.
                    Words {
                        objectName: "phoneName"
                        width: parent.width
                        text: card.phone.name
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: colors.ink
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                    Words {
                        objectName: "phoneSubtitle"
                        width: parent.width
                        text: card.phone.subtitle
                        font.pixelSize: 12
                        color: colors.inkSoft
                        wrapMode: Text.Wrap
                        visible: text !== ""
                    }
                }
            }
            PillButton {
                id: unpairButton
                objectName: "unpairButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                compact: true
                iconName: "minus-circle"
                text: home.texts.unpair
                // Which phone, for a screen reader that reads the button out of the card.
                Accessible.name: text + " " + card.phone.name
                Accessible.description: home.texts.unpairHelp
                HelpTip {
                    objectName: "unpairTip"
                    visible: unpairButton.hovered
                    text: home.texts.unpairHelp
                }
                onClicked: card.remove()
            }
        }
        Item { width: 1; height: 10 }
        Rectangle { width: parent.width; height: 1; color: colors.line }
        Item { width: 1; height: 10 }
        LiveBackupView {
            objectName: "liveBackup"
            visible: card.phone.hasLive
            phone: card.phone
        }
        Item { width: 1; height: 10; visible: card.phone.hasLive }
        Words {
            objectName: "plainLine"
            visible: card.phone.plainLine !== ""
            width: parent.width
            text: card.phone.plainLine
            font.pointSize: 12.5 * home.pointsPerPixel
            color: colors.inkSoft
            wrapMode: Text.Wrap
        }
        Column {
            spacing: 2
            width: parent.width
            Words {
                objectName: "libraryLine"
                visible: card.phone.libraryLine !== ""
                text: card.phone.libraryLine
                font.pointSize: 12.5 * home.pointsPerPixel
                color: colors.ink
            }
            Row {
                visible: card.phone.backedUpLine !== ""
                Words { objectName: "backedUpLine"; text: card.phone.backedUpLine; Accessible.name: text + card.phone.lastBackup; font.pointSize: 12.5 * home.pointsPerPixel; color: colors.ink }
                Words { objectName: "lastBackup"; text: card.phone.lastBackup; Accessible.ignored: true; font.pointSize: 12.5 * home.pointsPerPixel; color: colors.inkSoft }
            }
        }
        Column {
            objectName: "storage"
            visible: card.phone.hasStorage
            width: parent.width
            topPadding: 10
            spacing: 6
            Row {
                Words { objectName: "storageUsed"; text: card.phone.hasStorage ? card.phone.storageUsed : ""; Accessible.name: text + storageFree.text; font.pointSize: 12.5 * home.pointsPerPixel; color: colors.ink }
                Words {
                    id: storageFree
                    objectName: "storageFree"
                    Accessible.ignored: true
                    text: card.phone.hasStorage ? card.phone.storageFree : ""
                    font.pointSize: 12.5 * home.pointsPerPixel
                    color: card.phone.nearlyFull ? colors.orange : colors.inkSoft
                }
            }
            Bar {
                objectName: "storageBar"
                value: card.phone.hasStorage ? card.phone.storageFraction : 0
                color: card.phone.nearlyFull ? colors.orange : colors.navy
                track: colors.track
            }
        }
    }
}
