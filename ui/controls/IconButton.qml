import QtQuick
import VantrelHub.Ui

// A footer button showing one glyph. `icon` names a glyph drawn in
// resources/ as "<icon>-primary.svg" and "<icon>-secondary.svg".
Rectangle {
    id: button
    property string icon
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property bool pressed: area.pressed

    implicitWidth: Theme.iconButtonWidth
    implicitHeight: Theme.buttonHeight
    width: implicitWidth
    height: implicitHeight
    radius: Theme.buttonRadius
    border.width: 1
    border.color: hovered ? Theme.accent : Theme.divider
    color: pressed ? Theme.pressedFill : hovered ? Theme.hoverFill : "transparent"

    Image {
        objectName: "glyphResting"
        x: 11.5; y: 7.5
        width: Theme.iconGlyphSize; height: Theme.iconGlyphSize
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
        source: button.icon ? "qrc:/resources/" + button.icon + "-secondary.svg" : ""
        visible: !button.hovered
        Accessible.role: Accessible.Graphic
    }
    Image {
        objectName: "glyphHovered"
        x: 11.5; y: 7.5
        width: Theme.iconGlyphSize; height: Theme.iconGlyphSize
        sourceSize.width: width
        sourceSize.height: height
        fillMode: Image.PreserveAspectFit
        source: button.icon ? "qrc:/resources/" + button.icon + "-primary.svg" : ""
        visible: button.hovered
        Accessible.role: Accessible.Graphic
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
