import QtQuick
import VantrelHub.Ui

// A footer button with a one-line label, as wide as the label plus 24.
Rectangle {
    id: button
    property string text
    signal clicked()

    readonly property bool hovered: enabled && area.containsMouse
    readonly property bool pressed: enabled && area.pressed

    implicitWidth: label.width + 24
    implicitHeight: Theme.buttonHeight
    width: implicitWidth
    height: implicitHeight
    radius: Theme.buttonRadius
    border.width: 1
    border.color: hovered ? Theme.accent : Theme.divider
    color: pressed ? Theme.pressedFill : hovered ? Theme.hoverFill : "transparent"

    Text {
        id: label
        objectName: "label"
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.buttonTextSize
        color: button.enabled ? Theme.textPrimary : Theme.textSecondary
        width: Math.ceil(implicitWidth)
        height: Math.ceil(implicitHeight)
        x: (button.width - width) / 2
        y: (Theme.buttonHeight - height) / 2
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.clicked()
    }
}
