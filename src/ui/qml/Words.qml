import QtQuick

// Text that a screen reader reads as it is shown: static text named by its words, left out of the
// accessibility tree while it is hidden. A change of the words is announced as a name change.
Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible || text === ""
}
