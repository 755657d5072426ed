import QtQuick
import VantrelHub.Ui

Rectangle {
    required property int index
    required property string title
    color: Theme.hoverFill
    Text {
        anchors.centerIn: parent
        text: parent.title
        textFormat: Text.PlainText
        color: Theme.textPrimary
    }
}
