import QtQuick
import QtQuick.Window
import VantrelHub.Native
import VantrelHub.Ui

// The floating description near the pointer, kept inside the window.
Rectangle {
    id: tip
    objectName: "tooltip"

    readonly property real windowWidth: Window.width
    readonly property real windowHeight: Window.height
    readonly property real boxWidth: Math.min(windowWidth - 24, Theme.tooltipMaxWidth)
    readonly property real textHeight: Math.ceil(label.implicitHeight)

    width: boxWidth
    height: textHeight + 16
    x: Math.max(8, Math.min(AppState.tooltip_x + 14, windowWidth - boxWidth - 8))
    y: Math.max(8, Math.min(AppState.tooltip_y + 18, windowHeight - (textHeight + 16) - 8))
    color: Theme.tooltipFill
    border.width: 1
    border.color: Theme.divider
    radius: 8

    Text {
        id: label
        objectName: "tooltipText"
        x: 10
        y: 8
        width: tip.boxWidth - 20
        height: tip.textHeight
        text: AppState.tooltip_text
        textFormat: Text.PlainText
        // Half pixels are not available as pixel sizes; the same size in points.
        font.pointSize: Theme.tooltipTextSize * 72 / (Screen.logicalPixelDensity * 25.4)
        color: Theme.textPrimary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
