import QtQuick
import QtQuick.Controls

// What the updater has to say: an offer, the download, the install or a failure. Takes no room
// when there is nothing to say.
Column {
    id: banner
    objectName: "updateBanner"
    property bool showNotes: false
    readonly property string look: home.bannerLook
    width: parent ? parent.width : 400
    visible: look !== "none" || home.restartToFinishUpdate
    height: visible ? implicitHeight : 0

    // A package upgrade replaced the program under the running app.
    BannerBox {
        objectName: "updateRestart"
        visible: home.restartToFinishUpdate
        Words { width: parent.width; text: home.texts.updateRestartToFinish; font.pixelSize: 12; color: colors.ink; wrapMode: Text.Wrap }
    }

    BannerBox {
        objectName: "updateOffer"
        visible: banner.look === "offer"
        // The texts take the whole width beside the symbol; the buttons have a row of their own
        // at the trailing edge, so "What's new" turning into "Hide" moves no text.
        Row {
            width: parent.width
            spacing: 10
            Icon { name: "arrow-to-line"; color: colors.blue; size: 17; anchors.verticalCenter: parent.verticalCenter }
            Column {
                objectName: "offerTexts"
                width: parent.width - 27
                spacing: 1
                anchors.verticalCenter: parent.verticalCenter
                Words { width: parent.width; text: home.bannerTitle; font.pixelSize: 14; font.weight: Font.Bold; color: colors.ink; wrapMode: Text.Wrap }
                // A copy the package manager installed says who updates it, and offers no "Update".
                Words {
                    objectName: "offerHint"
                    width: parent.width
                    text: home.updateInstallable ? home.texts.updateTakesAMoment : home.texts.updatePackagedHint
                    font.pixelSize: 12
                    color: colors.inkSoft
                    wrapMode: Text.Wrap
                }
            }
        }
        Item {
            width: parent.width
            height: buttons.height
            Row {
                id: buttons
                spacing: 10
                anchors.right: parent.right
                TextButton {
                    objectName: "notesButton"
                    visible: home.bannerNotes !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: banner.showNotes ? home.texts.hideNotes : home.texts.whatsNew
                    weight: Font.DemiBold
                    onClicked: banner.showNotes = !banner.showNotes
                }
                NavyButton {
                    objectName: "updateButton"
                    visible: home.updateInstallable
                    text: home.texts.update
                    onClicked: home.install()
                }
            }
        }
        Words {
            objectName: "notes"
            width: parent.width
            visible: banner.showNotes && home.bannerNotes !== ""
            text: home.bannerNotes
            font.pixelSize: 12
            color: colors.inkSoft
            wrapMode: Text.Wrap
        }
    }
    BannerBox {
        objectName: "updateDownloading"
        visible: banner.look === "downloading" || banner.look === "installing"
        Words { width: parent.width; text: home.bannerTitle; font.pixelSize: 14; font.weight: Font.Bold; color: colors.ink; wrapMode: Text.Wrap }
        Bar {
            objectName: "downloadBar"
            visible: banner.look === "downloading"
            value: home.bannerFraction
            color: colors.blue
            track: colors.track
        }
        ProgressBar {
            objectName: "installIndicator"
            Accessible.ignored: !visible
            visible: banner.look === "installing"
            width: parent.width
            indeterminate: visible
        }
    }
    BannerBox {
        objectName: "updateFailedInstall"
        visible: banner.look === "failedInstall"
        Words { width: parent.width; text: home.bannerTitle; font.pixelSize: 12; color: colors.ink; wrapMode: Text.Wrap }
        PillButton { objectName: "tryAgainButton"; visible: home.updateInstallable; text: home.texts.tryAgain; onClicked: home.install() }
    }
    Words {
        objectName: "updateFailedCheck"
        visible: banner.look === "failedCheck"
        width: parent.width
        text: home.bannerTitle
        font.pixelSize: 12
        color: colors.inkSoft
        wrapMode: Text.Wrap
        bottomPadding: 14
    }
    Item { width: 1; height: 18; visible: banner.look !== "failedCheck" || home.restartToFinishUpdate }
}
