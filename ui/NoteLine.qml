import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// One release-notes line: wrapped plain text styled by its kind (a
// NoteLineKind; anything else reads as a paragraph).
Item {
    id: line
    objectName: "noteLine"

    required property string text
    required property int kind

    readonly property bool heading: kind === NoteLineKind.Heading
    readonly property bool bullet: kind === NoteLineKind.Bullet

    // Fixed to the wrapped text: the list neither stretches nor squeezes a row.
    implicitHeight: Math.ceil(label.implicitHeight)
    height: implicitHeight

    Loader {
        objectName: "noteBulletPlace"
        active: line.bullet
        visible: active
        sourceComponent: Component {
            Text {
                objectName: "noteBullet"
                width: Math.ceil(implicitWidth)
                height: Math.ceil(implicitHeight)
                text: "•"
                textFormat: Text.PlainText
                font.pixelSize: Theme.notesTextSize
                color: Theme.accent
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Text {
        id: label
        objectName: "noteText"
        x: line.bullet ? Theme.notesBulletIndent : 0
        width: Math.max(0, line.width - x)
        text: line.text
        textFormat: Text.PlainText
        font.pixelSize: line.heading ? Theme.notesHeadingSize : Theme.notesTextSize
        font.weight: line.heading ? Theme.notesHeadingWeight : Font.Normal
        color: Theme.textPrimary
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignTop
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
