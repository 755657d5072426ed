import QtQuick
import VantrelHub.Ui

// "No apps found.", centred at the top of the list column.
Item {
    id: empty
    objectName: "emptyState"
    implicitWidth: Math.ceil(label.implicitWidth)
    implicitHeight: Math.ceil(label.implicitHeight)

    Text {
        id: label
        objectName: "emptyText"
        // Natural size, centred: its size never depends on the column's.
        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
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
