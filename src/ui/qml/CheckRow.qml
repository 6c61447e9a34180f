import QtQuick
import QtQuick.Controls

// A preference row: a box that is ticked or not, a title and an optional detail. The whole row is
// one button; pressing it anywhere asks for the opposite value.
AbstractButton {
    id: row
    property string title
    property string detail
    property bool isOn: false
    signal switched(bool on)
    width: parent ? parent.width : implicitWidth
    implicitHeight: content.implicitHeight + 14
    topPadding: 7
    bottomPadding: 7
    // A check box to a screen reader, with its state: the button is checkable and shows `isOn`. A
    // press asks the model for the opposite value and binds the state to the model again (the
    // button's own toggle would otherwise stand in for it).
    checkable: true
    checked: isOn
    Accessible.role: Accessible.CheckBox
    Accessible.name: title
    Accessible.description: detail
    Accessible.checkable: true
    Accessible.checked: isOn
    Accessible.ignored: !visible
    onClicked: {
        const on = !isOn
        checked = Qt.binding(() => row.isOn)
        switched(on)
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Row {
        id: content
        spacing: 12
        Item {
            width: 20
            height: 21
            Rectangle {
                objectName: "checkBox"
                y: 1
                width: 20; height: 20; radius: 5
                color: row.isOn ? colors.navy : colors.card
                border.color: row.isOn ? colors.navy : colors.inkSoft
                border.width: 1.5
                Icon {
                    anchors.centerIn: parent
                    visible: row.isOn
                    name: "checkmark"
                    color: colors.onNavy
                    size: 11
                }
            }
        }
        Column {
            width: row.availableWidth - 32
            Text {
                width: parent.width
                text: row.title
                font.pixelSize: 14
                font.weight: Font.Medium
                color: colors.ink
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "detail"
                width: parent.width
                visible: row.detail !== ""
                text: row.detail
                font.pixelSize: 12
                color: colors.inkSoft
                wrapMode: Text.Wrap
            }
        }
    }
    background: Item {
        FocusRing { target: row; radius: 6; anchors.margins: -1 }
    }
}
