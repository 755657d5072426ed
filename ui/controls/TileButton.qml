import QtQuick
import VantrelHub.Ui

// The tile's neutral outlined button ("Launch", "Download again").
Rectangle {
    id: button
    property string text
    signal clicked()

    implicitWidth: Math.max(label.width + 24, Theme.tileButtonMinWidth)
    implicitHeight: Theme.tileButtonHeight
    height: Theme.tileButtonHeight
    radius: 6
    border.width: 1
    border.color: Theme.divider
    color: area.pressed ? Theme.pressedFill : hover.hovered ? Theme.tileButtonHover : "transparent"

    Text {
        id: label
        objectName: "label"
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.tileButtonTextSize
        font.weight: 500
        color: Theme.textPrimary
        width: Math.ceil(implicitWidth)
        height: Math.ceil(implicitHeight)
        x: (button.width - width) / 2
        y: (Theme.tileButtonHeight - height) / 2
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Hover from the window's own tracking, as in TileActionButton.
    HoverHandler { id: hover }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
