import QtQuick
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

    // The scrolling: a flickable and bars of our own, as the Basic style's
    // ScrollView would give them. The wheel and a touch scroll; a mouse drag
    // over the tiles does not pan.
    Item {
        id: scroll
        objectName: "listScroll"
        anchors.fill: parent

        readonly property alias contentItem: flick
        readonly property real contentWidth: Math.max(area.width, area.minimumContentWidth)
        readonly property real contentHeight: Math.max(area.height, area.minimumContentHeight)
        readonly property bool needsVertical: contentHeight > area.height
        readonly property bool needsHorizontal: contentWidth > area.width

        Flickable {
            id: flick
            anchors.fill: parent
            clip: true
            pixelAligned: true
            contentWidth: scroll.contentWidth
            contentHeight: scroll.contentHeight
            // The press of a mouse button reaches it (it stops a glide); the
            // drag that follows does not: no pan, and the tiles keep the press.
            interactive: !mouseDrag.moved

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
                    readonly property real viewportTop: flick.contentY
                    x: area.padding
                    y: viewportTop
                    width: listContent.width - 2 * area.padding
                    height: area.height
                    contentY: viewportTop - area.padding
                    cacheBuffer: Math.max(0, Math.ceil(area.height))
                    spacing: Theme.listSpacing
                    interactive: false
                    // No current row, no keys: the flickable moves the view.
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
                // The tiles are built as they come into sight: a screen
                // reader still meets them in the order of the rows.
                ScreenOrder {
                    container: listColumn.contentItem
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

        // Over the content, so it sees a mouse drag before the flickable or a
        // tile's button does; a touch is left to the flickable, which pans.
        Item {
            anchors.fill: flick
            PointHandler {
                id: mouseDrag
                readonly property bool moved: active && (translation.x !== 0 || translation.y !== 0)
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
            }
        }

        FlickScrollBar {
            objectName: "listVerticalBar"
            flickable: flick
            x: scroll.width - width
            y: 0
            width: Theme.scrollBarThickness
            height: scroll.height - (scroll.needsHorizontal ? Theme.scrollBarThickness : 0)
            visible: scroll.needsVertical
        }
        FlickScrollBar {
            objectName: "listHorizontalBar"
            flickable: flick
            orientation: Qt.Horizontal
            x: 0
            y: scroll.height - height
            height: Theme.scrollBarThickness
            width: scroll.width - (scroll.needsVertical ? Theme.scrollBarThickness : 0)
            visible: scroll.needsHorizontal
        }
    }
}
