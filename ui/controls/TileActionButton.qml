import QtQuick
import VantrelHub.Ui

// The tile's filled action button in one of three variants:
// "amber" (Install, Update, Download, Show), "red" (Retry), "grey" (Unavailable).
Rectangle {
    id: button
    property string text
    property string variant: "amber"
    signal clicked()

    readonly property bool active: variant !== "grey"
    readonly property color restColour: variant === "red" ? Theme.red : variant === "grey" ? Theme.grey : Theme.amber
    readonly property color hoverColour: variant === "red" ? Theme.redHover : variant === "grey" ? Theme.grey : Theme.amberHover
    readonly property color pressedColour: variant === "red" ? Theme.redPressed : variant === "grey" ? Theme.grey : Theme.amberPressed

    implicitWidth: Math.max(label.width + 24, Theme.tileButtonMinWidth)
    implicitHeight: Theme.tileButtonHeight
    height: Theme.tileButtonHeight
    radius: 6
    color: area.pressed ? pressedColour : hover.hovered ? hoverColour : restColour
    Behavior on color {
        enabled: button.active
        ColorAnimation { duration: 80; easing.type: Easing.Linear }
    }

    Text {
        id: label
        objectName: "label"
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.tileButtonTextSize
        font.weight: 600
        color: button.variant === "red" ? Theme.redText : button.variant === "grey" ? Theme.textSecondary : Theme.amberText
        width: Math.ceil(implicitWidth)
        height: Math.ceil(implicitHeight)
        x: (button.width - width) / 2
        y: (Theme.tileButtonHeight - height) / 2
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The hover look follows the window's own hover tracking: a MouseArea
    // created under a resting pointer can take containsMouse from the pointer
    // before the layout moves it and then never see the pointer leave.
    HoverHandler {
        id: hover
        enabled: button.active
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.active
        hoverEnabled: true
        cursorShape: button.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.clicked()
    }
}
