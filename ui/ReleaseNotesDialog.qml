import QtQuick
import QtQuick.Controls.Basic
import VantrelHub.Native
import VantrelHub.Ui

// The release-notes overlay: a dimmed window with a centred panel holding the
// title, the close "×" and the scrolling notes. It keeps no state and writes
// no property; closing is the program's decision (close_release_notes).
// The linter of Qt 6.4 does not follow ids into a Component's content, where
// they resolve through this file's context as ever: the lines that read them
// there are marked to keep it from reporting them.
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
                text: Theme.oneLine(AppState.release_notes_title)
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

        // The body: the loading text, or the lines in a view that makes only
        // the rows in sight (a page may hold tens of thousands of lines).
        Item {
            id: body
            objectName: "notesBody"
            y: Theme.notesTitleBarHeight + Theme.dividerHeight
            width: panel.width
            height: Math.max(Theme.notesBodyMinHeight, panel.height - y)

            Loader {
                objectName: "notesLoadingPlace"
                anchors.fill: parent
                active: AppState.release_notes_loading
                visible: active
                sourceComponent: Component {
                    BodyScroll {
                        id: loadingScroll
                        // The loading text does not wrap: it widens the viewport
                        // when the panel is narrower than the text.
                        contentWidth: Math.max(width, Math.ceil(loadingText.implicitWidth) + 2 * Theme.notesPadding)
                        contentHeight: Math.max(height, loadingText.height + 2 * Theme.notesPadding)

                        Item {
                            width: loadingScroll.contentWidth
                            height: loadingScroll.contentHeight
                            Text {
                                id: loadingText
                                objectName: "notesLoadingText"
                                x: (parent.width - panel.width) / 2 + Theme.notesPadding // qmllint disable unqualified
                                y: Theme.notesPadding
                                width: panel.width - 2 * Theme.notesPadding // qmllint disable unqualified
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
                }
            }

            Loader {
                objectName: "notesLinesPlace"
                anchors.fill: parent
                active: !AppState.release_notes_loading
                visible: active
                sourceComponent: Component {
                    BodyScroll {
                        id: linesScroll
                        needsVertical: lines.contentHeight + lines.topMargin + lines.bottomMargin > height
                        needsHorizontal: false

                        ListView {
                            id: lines
                            objectName: "notesLines"
                            topMargin: Theme.notesPadding
                            bottomMargin: Theme.notesPadding
                            spacing: Theme.notesLineSpacing
                            contentWidth: width
                            boundsBehavior: Flickable.StopAtBounds
                            // No current row, no keys: the rows are text only.
                            currentIndex: -1
                            keyNavigationEnabled: false
                            highlightFollowsCurrentItem: false
                            model: AppState.release_notes_lines
                            delegate: Item {
                                id: row
                                required property string text
                                required property int kind
                                width: lines.width // qmllint disable unqualified
                                height: line.height
                                NoteLine {
                                    id: line
                                    x: Theme.notesPadding
                                    width: row.width - 2 * Theme.notesPadding
                                    text: row.text
                                    kind: row.kind
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // The standard scroll view with 14 px bars shown only while there is
    // something to scroll; the wheel scrolls, a drag does not pan.
    component BodyScroll: ScrollView {
        id: scroll
        padding: 0
        clip: true
        focusPolicy: Qt.NoFocus
        Accessible.ignored: true

        property bool needsVertical: contentHeight > height
        property bool needsHorizontal: contentWidth > width

        ScrollBar.vertical: ScrollBar {
            objectName: "notesVerticalBar"
            parent: scroll
            x: scroll.width - width
            y: 0
            width: Theme.scrollBarThickness
            height: scroll.height - (scroll.needsHorizontal ? Theme.scrollBarThickness : 0)
            policy: scroll.needsVertical ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
        }
        ScrollBar.horizontal: ScrollBar {
            objectName: "notesHorizontalBar"
            parent: scroll
            x: 0
            y: scroll.height - height
            height: Theme.scrollBarThickness
            width: scroll.width - (scroll.needsVertical ? Theme.scrollBarThickness : 0)
            policy: scroll.needsHorizontal ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
        }
    }
}
