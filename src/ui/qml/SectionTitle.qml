import QtQuick

// A section's title: upper case, small, spaced, with 8 below it.
Text {
    property string title
    text: title.toUpperCase()
    font.pointSize: 11.5 * home.pointsPerPixel
    font.weight: Font.Medium
    font.letterSpacing: 0.5
    color: colors.inkSoft
    bottomPadding: 8
    Accessible.role: Accessible.Heading
    Accessible.name: title
}
