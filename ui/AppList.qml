import QtQuick
import QtQuick.Controls.Basic
import VantrelHub.Native
import VantrelHub.Ui

// The list area: one tile per row of AppState.tiles in a scrolling column,
// or the empty state while there is no row.
Item {
    id: area
    clip: true

    readonly property int tileCount: AppState.tiles.count
    readonly property int padding: Theme.listPadding

    // Tiles shrink with the column: it needs no more width than the padding.
    readonly property real minimumContentWidth: 2 * padding
    // n tiles: 96 each, 10 between, 16 above and below. Empty: the empty
    // state's own height plus the padding.
    readonly property real minimumContentHeight: tileCount > 0
        ? tileCount * Theme.tileHeight + (tileCount - 1) * Theme.listSpacing + 2 * padding
        : (emptyStatePlace.item ? Math.ceil(emptyStatePlace.implicitHeight) : 0) + 2 * padding

    ScrollView {
        id: scroll
        objectName: "listScroll"
        anchors.fill: parent
        padding: 0
        contentWidth: Math.max(area.width, area.minimumContentWidth)
        contentHeight: Math.max(area.height, area.minimumContentHeight)

        readonly property bool needsVertical: contentHeight > area.height
        readonly property bool needsHorizontal: contentWidth > area.width

        ScrollBar.vertical: ScrollBar {
            objectName: "listVerticalBar"
            parent: scroll
            x: scroll.width - width
            y: 0
            width: Theme.scrollBarThickness
            height: scroll.height - (scroll.needsHorizontal ? Theme.scrollBarThickness : 0)
            policy: scroll.needsVertical ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        ScrollBar.horizontal: ScrollBar {
            objectName: "listHorizontalBar"
            parent: scroll
            x: 0
            y: scroll.height - height
            height: Theme.scrollBarThickness
            width: scroll.width - (scroll.needsVertical ? Theme.scrollBarThickness : 0)
            policy: scroll.needsHorizontal ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Item {
            id: listContent
            objectName: "listContent"
            width: scroll.contentWidth
            height: scroll.contentHeight

            // The column of tiles keeps its place and size in the content
            // (the scroll range above); the view covers only the viewport and
            // follows it, so only the tiles in sight, and a screen beyond, are
            // built, whatever the length of the catalog.
            ListView {
                id: listColumn
                objectName: "listColumn"
                readonly property real viewportTop: (scroll.contentItem as Flickable).contentY
                x: area.padding
                y: viewportTop
                width: listContent.width - 2 * area.padding
                height: area.height
                contentY: viewportTop - area.padding
                cacheBuffer: Math.max(0, Math.ceil(area.height))
                spacing: Theme.listSpacing
                interactive: false
                // No current row, no keys: the scroll view's flickable moves the view.
                currentIndex: -1
                keyNavigationEnabled: false
                highlightFollowsCurrentItem: false
                model: AppState.tiles
                delegate: AppTile {
                    width: listColumn.width // qmllint disable unqualified
                    height: Theme.tileHeight
                }
                // The view puts itself back to its start when the rows are
                // replaced; it stays with the viewport.
                onContentYChanged: if (contentY !== viewportTop - area.padding) contentY = Qt.binding(
                                       () => listColumn.viewportTop - area.padding)
            }

            // The empty state's place: the whole column inside the padding.
            Loader {
                id: emptyStatePlace
                objectName: "emptyStatePlace"
                x: area.padding
                y: area.padding
                width: listContent.width - 2 * area.padding
                height: listContent.height - 2 * area.padding
                active: area.tileCount === 0
                visible: active
                sourceComponent: Component { EmptyState {} }
            }
        }
    }
}
