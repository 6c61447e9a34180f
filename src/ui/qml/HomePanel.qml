import QtQuick
import QtQuick.Controls

// The home panel, the same in the window and in the tray's pop-up: who the app is and what it does,
// warnings, the backup folder, the phones (or the pairing code, or an invitation to pair), recent
// activity, preferences and a way to quit.
Rectangle {
    id: panel
    objectName: "homePanel"
    // The phone whose removal awaits confirmation (a map from home.phones), or null.
    property var removing: null
    readonly property bool pairing: home.pairingPayload !== ""
    color: colors.canvas
    onRemovingChanged: removing ? confirm.open() : confirm.close()
    // The keyboard stays in the phones area: a new code takes the focus to its "Cancel"; when the
    // code goes, a focus left on nothing returns to the button that pairs a phone.
    // The focus mark shows only when the keyboard was in use (the focused control showed its mark).
    property bool keyboardInUse: false
    onPairingChanged: {
        const focused = panel.Window.activeFocusItem
        keyboardInUse = !!(focused && focused.visualFocus)
        Qt.callLater(panel.placeFocusAfterPairing)
    }
    function placeFocusAfterPairing() {
        if (pairing) {
            pairingView.focusCancel(keyboardInUse ? Qt.TabFocusReason : Qt.OtherFocusReason)
        } else {
            const focused = panel.Window.activeFocusItem
            if (!focused || !focused.visible || !focused.activeFocusOnTab) panel.focusPairButton()
        }
    }
    // A path for `width` pixels: whole when it fits, else its start ("~" or its first folder),
    // "/…/" and as many of its last folders as fit (the last one elided in its middle when even it
    // does not fit).
    function shortPath(path, width, metrics) {
        if (width <= 0 || metrics.advanceWidth(path) <= width) return path
        const parts = path.split("/")
        if (parts.length < 3) return path
        const head = parts[0] === "" ? "/" + parts[1] : parts[0]
        const first = parts[0] === "" ? 2 : 1
        for (let k = first; k < parts.length; ++k) {
            const candidate = head + "/\u2026/" + parts.slice(k).join("/")
            if (metrics.advanceWidth(candidate) <= width) return candidate
        }
        return "\u2026/" + parts[parts.length - 1]
    }

    // A control that takes the keyboard focus below or above the visible part scrolls into view.
    Window.onActiveFocusItemChanged: reveal(Window.activeFocusItem)
    function reveal(item) {
        if (!item || !item.visible) return
        // Lay out the columns around it first: it may have just been shown.
        let inside = false
        for (let p = item.parent; p; p = p.parent) {
            if (p === flick.contentItem) { inside = true; break }
            if (p.forceLayout) p.forceLayout()
        }
        if (!inside) return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const margin = 12
        const limit = Math.max(0, flick.contentHeight - flick.height)
        if (top - margin < flick.contentY)
            flick.contentY = Math.max(0, top - margin)
        else if (top + item.height + margin > flick.contentY + flick.height)
            flick.contentY = Math.min(limit, top + item.height + margin - flick.height)
    }
    implicitWidth: 440
    implicitHeight: Math.min(Math.max(content.implicitHeight + 40, 420), 900)

    Flickable {
        id: flick
        objectName: "scroll"
        anchors.fill: parent
        contentWidth: 440
        contentHeight: content.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: content
            x: 20; y: 20
            width: 400

            // 1. Header
            Row {
                spacing: 14
                width: parent.width
                Item {
                    id: appIcon
                    width: 60; height: 60
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle { x: 0; y: 1; width: 60; height: 60; radius: 14; color: Qt.rgba(0, 0, 0, 0.08) }
                    Rectangle { anchors.fill: parent; radius: 14; color: colors.card; border.color: colors.line; border.width: 1 }
                    Image {
                        x: 4; y: 4; width: 52; height: 52
                        sourceSize: Qt.size(52, 52)
                        source: "qrc:/PomsyFerrow/icons/pomsy-ferrow.svg"
                        smooth: true
                        Accessible.ignored: true
                    }
                }
                Column {
                    id: headerText
                    spacing: 4
                    width: parent.width - 74
                    anchors.verticalCenter: parent.verticalCenter
                    // The title, then the version and update pills in a row of their own: at 440
                    // the three never fit one row, and a second row that is always there keeps the
                    // header still when the update pill comes and goes.
                    Column {
                        id: titleRow
                        spacing: 4
                        Text {
                            id: title
                            text: home.texts.windowTitle
                            font.pixelSize: 22
                            font.weight: Font.ExtraBold
                            color: colors.navy
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Row {
                            objectName: "pillRow"
                            spacing: 8
                            visible: versionPill.visible || updatePill.visible
                            Pill {
                                id: versionPill
                                objectName: "versionPill"
                                visible: home.version !== ""
                                width: visible ? implicitWidth : 0
                                text: home.texts.versionPrefix + home.version
                                background: colors.chipGrey
                                foreground: colors.inkSoft
                            }
                            Item {
                                id: updatePill
                                objectName: "updatePill"
                                readonly property string look: home.updatePillLook
                                visible: look !== "none"
                                width: visible ? (look === "checkButton" ? checkButton.width : statePill.width) : 0
                                height: look === "checkButton" ? checkButton.height : statePill.height
                                Pill {
                                    id: statePill
                                    visible: updatePill.look !== "checkButton"
                                    text: home.updatePillText
                                    dot: updatePill.look === "upToDate" || updatePill.look === "available"
                                    background: updatePill.look === "upToDate" ? colors.chipGreen
                                              : updatePill.look === "available" ? colors.chipAmber : colors.chipGrey
                                    foreground: updatePill.look === "upToDate" ? colors.green
                                              : updatePill.look === "available" ? colors.amber : colors.inkSoft
                                }
                                AbstractButton {
                                    id: checkButton
                                    Accessible.name: text
                                    Accessible.ignored: !visible
                                    objectName: "checkForUpdates"
                                    visible: updatePill.look === "checkButton"
                                    text: home.updatePillText
                                    width: checkPill.width; height: checkPill.height
                                    Keys.onReturnPressed: clicked()
                                    Keys.onEnterPressed: clicked()
                                    onClicked: home.checkForUpdates()
                                    contentItem: Pill {
                                        id: checkPill
                                        text: home.updatePillText
                                        background: colors.chipBlue
                                        foreground: colors.blue
                                        opacity: checkButton.down ? 0.7 : 1
                                        FocusRing { target: checkButton }
                                    }
                                }
                            }
                        }
                    }
                    Row {
                        spacing: 6
                        Words {
                            id: statusText
                            objectName: "status"
                            width: Math.min(implicitWidth, headerText.width - 17)
                            text: home.status
                            font.pixelSize: 13
                            color: colors.inkSoft
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Icon {
                            objectName: "statusSymbol"
                            name: home.receiving ? "radiowaves" : "wifi"
                            color: home.receiving || panel.pairing ? colors.green : colors.inkSoft
                            size: 11
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
            // 2. Gap
            Item { width: 1; height: 18 }
            // 3, 4. Banners
            UpdateBanner {}
            HiddenBanner {}
            // 5. Backup folder
            SectionTitle { title: home.texts.backupFolder }
            CardBox {
                padding: 14
                Item {
                    width: parent.width
                    height: Math.max(showButton.implicitHeight, folderPath.implicitHeight)
                    Icon { id: folderIcon; name: "folder"; color: colors.inkSoft; size: 16; anchors.verticalCenter: parent.verticalCenter }
                    // The path as far as it fits, shortened between its first folder and its last
                    // ones (the folder's own name tells it best); the whole path in the pointer
                    // help and for a screen reader.
                    Words {
                        id: folderPath
                        objectName: "folderPath"
                        readonly property string path: home.folderText
                        x: folderIcon.width + 12
                        width: parent.width - x - 12 - showButton.width - 12 - changeButton.width
                        anchors.verticalCenter: parent.verticalCenter
                        text: panel.shortPath(path, width, pathMetrics)
                        Accessible.name: path
                        font.family: "monospace"
                        font.pixelSize: 13
                        color: colors.ink
                        elide: Text.ElideMiddle
                        FontMetrics { id: pathMetrics; font: folderPath.font }
                        HoverHandler { id: pathHover }
                        HelpTip {
                            objectName: "folderTip"
                            visible: pathHover.hovered && folderPath.text !== folderPath.path
                            text: folderPath.path
                        }
                    }
                    PillButton {
                        id: showButton
                        objectName: "showFolder"
                        anchors.right: changeButton.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: home.texts.show
                        onClicked: home.openFolder()
                    }
                    PillButton {
                        id: changeButton
                        objectName: "changeFolder"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: home.texts.change
                        onClicked: home.chooseFolder()
                    }
                }
            }
            // 6. Gap
            Item { width: 1; height: 20 }
            // 7. Phones header
            Item {
                width: parent.width
                height: Math.max(phonesTitle.height - 8, pairAnother.height) + 8
                SectionTitle { id: phonesTitle; title: home.texts.iPhones; bottomPadding: 0; anchors.verticalCenter: pairAnother.verticalCenter }
                TextButton {
                    id: pairAnother
                    objectName: "pairAnother"
                    anchors.right: parent.right
                    y: 0
                    visible: !panel.pairing && home.phones.length > 0
                    iconName: "plus"
                    text: home.texts.pairAnother
                    onClicked: home.showPairing()
                }
            }
            // 8. Phones area
            CardBox {
                objectName: "pairingCard"
                visible: panel.pairing
                padding: 14
                PairingView { id: pairingView; payload: home.pairingPayload }
            }
            Column {
                objectName: "phoneList"
                visible: !panel.pairing && home.phones.length > 0
                width: parent.width
                spacing: 10
                Repeater {
                    id: phoneRepeater
                    model: panel.pairing ? [] : home.phones
                    PhoneCard {
                        objectName: "phoneCard"
                        phone: modelData
                        onRemove: panel.removing = modelData
                    }
                }
            }
            CardBox {
                id: emptyCard
                objectName: "emptyCard"
                visible: !panel.pairing && home.phones.length === 0
                padding: 14
                Column {
                    width: parent.width
                    spacing: 6
                    Words { text: home.texts.noPhoneYet; font.pixelSize: 14; font.weight: Font.DemiBold; color: colors.ink }
                    Words { width: parent.width; text: home.texts.pairInvitation; font.pixelSize: 12; color: colors.inkSoft; wrapMode: Text.Wrap }
                    Item { width: 1; height: 4 }
                    NavyButton {
                        id: pairAnIPhone
                        objectName: "pairAnIPhone"
                        iconName: "qrcode"
                        text: home.texts.pairAnIPhone
                        onClicked: home.showPairing()
                    }
                }
            }
            // 9. Recent activity
            Column {
                objectName: "activitySection"
                visible: !panel.pairing && home.activity.length > 0
                width: parent.width
                Item { width: 1; height: 20 }
                SectionTitle { title: home.texts.recentActivity }
                CardBox {
                    padding: 14
                    // Each line's time in a column of its own, as wide as the widest time shown,
                    // and its message beside it: a message that wraps stays clear of the times.
                    Column {
                        id: activityList
                        width: parent.width
                        spacing: 4
                        readonly property real timeWidth: {
                            let widest = 0
                            for (const line of home.activity) {
                                const cut = line.indexOf("  ")
                                if (cut > 0) widest = Math.max(widest, activityMetrics.advanceWidth(line.slice(0, cut)))
                            }
                            return Math.ceil(widest)
                        }
                        FontMetrics { id: activityMetrics; font.pixelSize: 12 }
                        Repeater {
                            model: home.activity
                            Item {
                                objectName: "activityLine"
                                readonly property string text: modelData
                                readonly property int cut: modelData.indexOf("  ")
                                width: activityList.width
                                height: message.height
                                Accessible.role: Accessible.StaticText
                                Accessible.name: modelData
                                Text {
                                    objectName: "activityTime"
                                    text: cut > 0 ? modelData.slice(0, cut) : ""
                                    font.pixelSize: 12
                                    color: colors.inkSoft
                                    Accessible.ignored: true
                                }
                                Text {
                                    id: message
                                    objectName: "activityMessage"
                                    x: cut > 0 ? activityList.timeWidth + 8 : 0
                                    width: parent.width - x
                                    text: cut > 0 ? modelData.slice(cut + 2) : modelData
                                    font.pixelSize: 12
                                    color: colors.ink
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    Accessible.ignored: true
                                }
                            }
                        }
                    }
                }
            }
            // 10. Preferences
            Item { width: 1; height: 20 }
            SectionTitle { title: home.texts.preferences }
            CardBox {
                padding: 10
                Column {
                    width: parent.width
                    CheckRow {
                        objectName: "stayAwakeRow"
                        title: home.texts.stayAwakeTitle
                        detail: home.stayAwakeDetail
                        isOn: home.stayAwake
                        onSwitched: (on) => home.setStayAwake(on)
                    }
                    CheckRow {
                        objectName: "loginRow"
                        title: home.texts.openAtLogin
                        isOn: home.launchAtLogin
                        onSwitched: (on) => home.setLaunchAtLogin(on)
                    }
                }
            }
            // 11. Footer
            Item { width: 1; height: 14 }
            Item {
                width: parent.width
                height: Math.max(footer.implicitHeight, quitButton.height)
                Words {
                    id: footer
                    objectName: "footer"
                    width: parent.width - quitButton.width - 12
                    text: home.footerText
                    font.pixelSize: 12
                    color: colors.inkSoft
                    wrapMode: Text.Wrap
                }
                TextButton {
                    id: quitButton
                    objectName: "quit"
                    anchors.right: parent.right
                    anchors.baseline: footer.baseline
                    text: home.texts.quit
                    textSize: 12
                    onClicked: home.quit()
                }
            }
        }
    }

    // The confirmation before a phone is unpaired. It opens with the focus on "Cancel" (the safe
    // choice comes first to the keyboard), shows "Unpair" as a destructive action, and gives the
    // focus back when it closes: to the card's "Unpair" when the phone stays, else to the button
    // that pairs a phone.
    property string confirmedPhoneId: ""
    function returnFocus() {
        for (let i = 0; i < phoneRepeater.count; ++i) {
            const card = phoneRepeater.itemAt(i)
            if (card && card.phone.id === panel.confirmedPhoneId) {
                card.unpairButton.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
        panel.focusPairButton()
    }
    function focusPairButton() {
        if (pairAnother.visible) pairAnother.forceActiveFocus(Qt.TabFocusReason)
        else if (emptyCard.visible) pairAnIPhone.forceActiveFocus(Qt.TabFocusReason)
    }

    Dialog {
        id: confirm
        objectName: "unpairDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 340
        modal: true
        padding: 16
        topPadding: 4
        bottomPadding: 0
        title: home.texts.unpairTitle + (panel.removing ? panel.removing.name : home.texts.unpairThisIPhone) + "?"
        onAboutToShow: panel.confirmedPhoneId = panel.removing ? panel.removing.id : ""
        onOpened: cancelUnpair.forceActiveFocus(Qt.TabFocusReason)
        onRejected: panel.removing = null
        onClosed: {
            panel.removing = null
            Qt.callLater(panel.returnFocus)
        }
        background: Rectangle { radius: 12; color: colors.card; border.color: colors.line }
        header: Words {
            objectName: "unpairTitle"
            text: confirm.title
            leftPadding: 16; rightPadding: 16; topPadding: 16
            bottomPadding: 4
            font.pixelSize: 15
            font.weight: Font.Bold
            color: colors.ink
            wrapMode: Text.Wrap
        }
        contentItem: Words {
            objectName: "unpairMessage"
            text: home.texts.unpairMessage
            font.pixelSize: 12
            color: colors.ink
            wrapMode: Text.Wrap
        }
        footer: Item {
            implicitHeight: buttons.implicitHeight + 24
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: 8
                spacing: 10
                PillButton {
                    id: cancelUnpair
                    objectName: "cancelUnpair"
                    text: home.texts.cancel
                    onClicked: confirm.close()
                }
                NavyButton {
                    objectName: "confirmUnpair"
                    fill: colors.red
                    text: home.texts.unpair
                    onClicked: {
                        if (panel.removing) home.unpair(panel.removing.id)
                        confirm.close()
                    }
                }
            }
        }
    }
}
