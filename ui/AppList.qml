import QtQuick
import QtQuick.Controls.Basic
import VantrelHub.Native
import VantrelHub.Ui

// The scrolling list of tiles.
Item {
    id: area
    clip: true

    Flickable {
        id: viewport
        objectName: "listViewport"
        anchors.fill: parent
        interactive: false
        contentWidth: width
        contentHeight: Math.max(height, listColumn.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: listColumn
            objectName: "listColumn"
            x: Theme.listPadding
            y: Theme.listPadding
            width: viewport.width - 2 * Theme.listPadding
            spacing: Theme.listSpacing
            bottomPadding: Theme.listPadding

            Repeater {
                model: AppState.tiles
                delegate: AppTile {
                    width: listColumn.width
                    height: Theme.tileHeight
                }
            }
        }
    }
}
