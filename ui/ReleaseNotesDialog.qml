import QtQuick
import QtQuick.Controls.Basic
import VantrelHub.Native
import VantrelHub.Ui

// The release-notes overlay: a dimmed window with a centred panel holding the
// title, the close "×" and the scrolling notes. It keeps no state and writes
// no property; closing is the program's decision (close_release_notes).
Item {
    id: dialog
    objectName: "releaseNotesDialog"

    readonly property real panelWidth: Math.min(width - 2 * Theme.notesSideMargin, Theme.notesPanelMaxWidth)
    readonly property real panelHeight: Math.min(height - 2 * Theme.notesTopMargin, Theme.notesPanelMaxHeight)

    Rectangle {
        objectName: "notesBackdrop"
        anchors.fill: parent
        color: Theme.notesBackdrop
    }
    MouseArea {
        objectName: "notesBackdropArea"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: AppState.close_release_notes()
    }

    Rectangle {
        id: panel
        objectName: "notesPanel"
        width: dialog.panelWidth
        height: dialog.panelHeight
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        color: Theme.notesPanelFill
        border.width: 1
        border.color: Theme.border
        radius: Theme.notesPanelRadius

        // Clicks inside the panel stop here instead of reaching the backdrop.
        MouseArea {
            objectName: "notesPanelArea"
            anchors.fill: parent
            hoverEnabled: true
        }

        Item {
            id: titleBar
            objectName: "notesTitleBar"
            width: panel.width
            height: Theme.notesTitleBarHeight

            Text {
                id: title
                objectName: "notesTitle"
                x: Theme.notesTitleLeft
                width: Math.max(0, panel.width - Theme.notesTitleLeft - Theme.notesTitleRight - Theme.notesCloseSize)
                height: Math.ceil(implicitHeight)
                y: (titleBar.height - height) / 2
                text: AppState.release_notes_title
                textFormat: Text.PlainText
                font.pixelSize: Theme.notesTitleSize
                font.weight: Theme.notesTitleWeight
                color: Theme.textPrimary
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                id: closeButton
                objectName: "notesCloseButton"
                width: Theme.notesCloseSize
                height: Theme.notesCloseSize
                x: panel.width - Theme.notesTitleRight - width
                y: (titleBar.height - height) / 2
                radius: Theme.notesCloseRadius
                color: closeArea.containsMouse ? Theme.notesCloseHover : "transparent"

                Text {
                    objectName: "notesCloseGlyph"
                    x: (closeButton.width - implicitWidth) / 2
                    y: (closeButton.height - implicitHeight) / 2
                    text: "×"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.notesCloseGlyphSize
                    color: Theme.textPrimary
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                MouseArea {
                    id: closeArea
                    objectName: "notesCloseArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: AppState.close_release_notes()
                }
            }
        }

        Rectangle {
            objectName: "notesDivider"
            y: Theme.notesTitleBarHeight
            width: panel.width
            height: Theme.dividerHeight
            color: Theme.divider
        }

        ScrollView {
            id: body
            objectName: "notesBody"
            y: Theme.notesTitleBarHeight + Theme.dividerHeight
            width: panel.width
            height: Math.max(Theme.notesBodyMinHeight, panel.height - y)
            padding: 0
            clip: true
            focusPolicy: Qt.NoFocus

            readonly property real minimumContentWidth: loadingPlace.item
                ? Math.ceil(loadingPlace.item.implicitWidth) + 2 * Theme.notesPadding : 0
            readonly property real minimumContentHeight: (loadingPlace.item ? loadingPlace.item.height
                                                          : linesPlace.item ? linesPlace.item.height : 0)
                                                         + 2 * Theme.notesPadding
            contentWidth: Math.max(width, minimumContentWidth)
            contentHeight: Math.max(height, minimumContentHeight)

            readonly property bool needsVertical: contentHeight > height
            readonly property bool needsHorizontal: contentWidth > width

            ScrollBar.vertical: ScrollBar {
                objectName: "notesVerticalBar"
                parent: body
                x: body.width - width
                y: 0
                width: Theme.scrollBarThickness
                height: body.height - (body.needsHorizontal ? Theme.scrollBarThickness : 0)
                policy: body.needsVertical ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar {
                objectName: "notesHorizontalBar"
                parent: body
                x: 0
                y: body.height - height
                height: Theme.scrollBarThickness
                width: body.width - (body.needsVertical ? Theme.scrollBarThickness : 0)
                policy: body.needsHorizontal ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Item {
                id: content
                objectName: "notesContent"
                width: body.contentWidth
                height: body.contentHeight

                // The content column is pw wide, centred in a wider viewport.
                Item {
                    id: column
                    x: (content.width - panel.width) / 2
                    width: panel.width
                    height: content.height

                    Loader {
                        id: loadingPlace
                        objectName: "notesLoadingPlace"
                        x: Theme.notesPadding
                        y: Theme.notesPadding
                        width: column.width - 2 * Theme.notesPadding
                        active: AppState.release_notes_loading
                        visible: active
                        sourceComponent: Component {
                            Text {
                                objectName: "notesLoadingText"
                                height: Math.ceil(implicitHeight)
                                text: "Loading release notes…"
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.notesTextSize
                                color: Theme.textSecondary
                                wrapMode: Text.NoWrap
                                horizontalAlignment: Text.AlignLeft
                                verticalAlignment: Text.AlignTop
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }

                    Loader {
                        id: linesPlace
                        objectName: "notesLinesPlace"
                        x: Theme.notesPadding
                        y: Theme.notesPadding
                        width: column.width - 2 * Theme.notesPadding
                        active: !AppState.release_notes_loading
                        visible: active
                        sourceComponent: Component {
                            Column {
                                objectName: "notesLines"
                                spacing: Theme.notesLineSpacing
                                Repeater {
                                    model: AppState.release_notes_lines
                                    delegate: NoteLine {
                                        width: linesPlace.width
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
