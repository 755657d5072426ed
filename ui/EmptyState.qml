import QtQuick
import VantrelHub.Ui

// "No apps found.", centred at the top of the list column.
Item {
    id: empty
    objectName: "emptyState"
    implicitWidth: Math.ceil(label.implicitWidth)
    implicitHeight: Math.ceil(label.implicitHeight)
    width: parent ? parent.width : implicitWidth
    height: implicitHeight

    Text {
        id: label
        objectName: "emptyText"
        width: empty.width
        text: "No apps found."
        textFormat: Text.PlainText
        font.pixelSize: Theme.emptyTextSize
        color: Theme.textSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
