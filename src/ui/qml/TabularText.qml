import QtQuick

// A line whose digits all take the same width (a countdown, counts that change while a backup
// runs), so the words around them stay still. Each digit sits centred in a cell as wide as the
// widest digit of the font. Read as one static text.
Row {
    id: line
    property string text
    property font font
    property color color
    readonly property real digitWidth: Math.max(m.advanceWidth("0"), m.advanceWidth("1"), m.advanceWidth("2"),
        m.advanceWidth("3"), m.advanceWidth("4"), m.advanceWidth("5"), m.advanceWidth("6"),
        m.advanceWidth("7"), m.advanceWidth("8"), m.advanceWidth("9"))
    // Runs of digits and runs of anything else, in order.
    readonly property var runs: text.match(/[0-9]|[^0-9]+/g) || []
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible || text === ""
    FontMetrics { id: m; font: line.font }
    // Counted, not listed: a new text with as many runs changes the words of the same items
    // instead of making new ones (the countdown redraws once a second and no more).
    Repeater {
        model: line.runs.length
        Text {
            readonly property string run: line.runs[index] || ""
            readonly property bool digit: run.length === 1 && run >= "0" && run <= "9"
            width: digit ? line.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            text: run
            font: line.font
            color: line.color
            Accessible.ignored: true
        }
    }
}
