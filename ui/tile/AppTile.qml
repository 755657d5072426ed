import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// One application of the catalog: icon, title, status line, links, progress
// and the action for its state. Everything is a binding on the row.
// The linter of Qt 6.4 does not follow ids into a Component's content, where
// they resolve through this file's context as ever: the lines that read them
// there are marked to keep it from reporting them.
Rectangle {
    id: tile
    objectName: "appTile"

    required property string icon
    required property string description
    required property string download_url
    required property string message
    required property string app_id
    required property string installed_version
    required property string latest_version
    required property string title
    required property string release_notes_link
    required property string homepage
    required property real progress
    required property int state

    readonly property string statusText: {
        switch (tile.state) {
        case TileState.Checking: return "Checking for updates…"
        case TileState.Available: return tile.latest_version !== "" ? "Latest " + tile.latest_version : "Available"
        case TileState.Installed:
            if (tile.installed_version !== "") return "Installed " + tile.installed_version + " · Up to date"
            if (tile.latest_version !== "") return "Installed · Latest " + tile.latest_version
            return "Installed"
        case TileState.UpdateAvailable: return "Installed " + tile.installed_version + " → " + tile.latest_version
        case TileState.Downloading: return "Downloading… " + Theme.percent(tile.progress) + "%"
        case TileState.Installing: return "Installing…"
        case TileState.Unavailable: return tile.message !== "" ? tile.message : "Not available"
        case TileState.Failed: return tile.message !== "" ? tile.message : "Something went wrong"
        case TileState.DownloadOnly: return tile.message !== "" ? tile.message : "Plugin · get the latest build"
        case TileState.Downloaded: return "Saved to your Downloads folder"
        default: return ""
        }
    }

    // Width of the text column (W): what the icon and the controls stack leave.
    readonly property real textWidth: Math.max(0, tile.width - 2 * Theme.tileMargin - 2 * Theme.tileMargin
                                                  - Theme.tileIconSize - controls.stackWidth)

    implicitHeight: Theme.tileHeight
    height: Theme.tileHeight
    radius: Theme.tileRadius
    border.width: 1
    border.color: Theme.border
    color: hover.hovered ? Theme.tileHoverFill : Theme.tileFill
    Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
    // The content keeps 14 px from the edges, so a rectangular clip matches
    // the rounded outline wherever anything is drawn.
    clip: true

    // Hover flag and pointer position for the background and the tooltip.
    HoverHandler {
        id: hover
        onHoveredChanged: tile.hoverChanged()
    }

    // The description tooltip: 450 ms after the pointer came to rest on the tile.
    property bool tooltipRunning: false
    function hoverChanged() {
        if (hover.hovered && tile.description !== "") {
            tile.tooltipRunning = true
        } else {
            tile.tooltipRunning = false
            if (AppState.tooltip_text === tile.description)
                AppState.tooltip_text = ""
        }
    }
    Timer {
        id: tooltipTimer
        interval: Theme.tooltipDelayMs
        repeat: true
        running: tile.tooltipRunning
        onTriggered: {
            tile.tooltipRunning = false
            var origin = tile.mapToItem(null, 0, 0)
            AppState.tooltip_text = tile.description
            AppState.tooltip_x = origin.x + hover.point.position.x
            AppState.tooltip_y = origin.y + hover.point.position.y
        }
    }

    Image {
        objectName: "tileIcon"
        x: Theme.tileMargin
        y: Theme.tileMargin + (Theme.tileStackHeight - height) / 2
        width: Theme.tileIconSize
        height: Theme.tileIconSize
        source: tile.icon
        sourceSize.width: Theme.tileIconSize * 2
        sourceSize.height: Theme.tileIconSize * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        asynchronous: false
        Accessible.role: Accessible.Graphic
    }

    Column {
        id: textColumn
        objectName: "textColumn"
        x: Theme.tileMargin + Theme.tileIconSize + Theme.tileMargin
        y: Theme.tileMargin + (Theme.tileStackHeight - height) / 2
        width: tile.textWidth
        spacing: 3

        Item {
            id: titleRow
            width: tile.textWidth
            height: Math.max(Math.ceil(titleText.implicitHeight), linkSlot.active ? 20 : 0)

            Text {
                id: titleText
                objectName: "titleText"
                width: Math.min(Math.ceil(implicitWidth), Math.max(0, tile.textWidth - (linkSlot.active ? 27 : 0)))
                height: Math.ceil(implicitHeight)
                y: (titleRow.height - height) / 2
                text: Theme.oneLine(tile.title)
                textFormat: Text.PlainText
                font.pixelSize: Theme.tileTitleSize
                font.weight: 700
                color: Theme.textPrimary
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                id: linkSlot
                objectName: "linkSlot"
                active: tile.homepage !== ""
                visible: active
                x: titleText.width + 7
                y: (titleRow.height - 20) / 2
                width: 20
                height: 20
                sourceComponent: Component {
                    Rectangle {
                        radius: 5
                        color: linkArea.pressed ? Theme.pressedFill : linkArea.containsMouse ? Theme.hoverFill : "transparent"
                        Image {
                            x: 3.5; y: 3.5; width: 13; height: 13
                            sourceSize.width: width
                            sourceSize.height: height
                            fillMode: Image.PreserveAspectFit
                            source: "qrc:/resources/link-secondary.svg"
                            visible: !linkArea.containsMouse
                            Accessible.role: Accessible.Graphic
                        }
                        Image {
                            x: 3.5; y: 3.5; width: 13; height: 13
                            sourceSize.width: width
                            sourceSize.height: height
                            fillMode: Image.PreserveAspectFit
                            source: "qrc:/resources/link-hover.svg"
                            visible: linkArea.containsMouse
                            Accessible.role: Accessible.Graphic
                        }
                        MouseArea {
                            id: linkArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: AppState.open_link(tile.homepage) // qmllint disable unqualified
                        }
                    }
                }
            }
        }

        Text {
            id: statusLine
            objectName: "statusLine"
            width: tile.textWidth
            height: Math.ceil(implicitHeight)
            text: tile.statusText
            textFormat: Text.PlainText
            font.pixelSize: Theme.tileStatusSize
            color: Theme.textSecondary
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Loader {
            id: notesSlot
            objectName: "releaseNotesSlot"
            active: tile.release_notes_link !== "" && tile.state !== TileState.Downloading && tile.state !== TileState.Installing
            visible: active
            width: tile.textWidth
            sourceComponent: Component {
                Item {
                    implicitWidth: notesBox.width
                    implicitHeight: notesBox.height
                    Item {
                        id: notesBox
                        width: Math.ceil(notesText.implicitWidth)
                        height: Math.ceil(notesText.implicitHeight) + 2
                        readonly property color tint: notesArea.containsMouse ? Theme.linkHover : Theme.link
                        Text {
                            id: notesText
                            objectName: "releaseNotesText"
                            y: 1
                            text: "Release notes"
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: notesBox.tint
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Rectangle {
                            y: Math.ceil(notesText.implicitHeight) + 1
                            width: notesBox.width
                            height: 1
                            color: notesBox.tint
                        }
                        MouseArea {
                            id: notesArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: AppState.show_release_notes(tile.app_id) // qmllint disable unqualified
                        }
                    }
                }
            }
        }

        Loader {
            id: barSlot
            objectName: "progressSlot"
            active: tile.state === TileState.Downloading || tile.state === TileState.Installing
            visible: active
            width: tile.textWidth
            height: 5
            sourceComponent: Component {
                Rectangle {
                    objectName: "progressTrack"
                    radius: 2.5
                    color: Theme.grey
                    Rectangle {
                        objectName: "progressFill"
                        height: 5
                        radius: 2.5
                        color: Theme.amber
                        width: tile.state === TileState.Installing ? parent.width : tile.progress * parent.width // qmllint disable unqualified
                        Behavior on width { NumberAnimation { duration: 120; easing.type: Easing.Linear } }
                    }
                }
            }
        }
    }

    TileControls {
        id: controls
        x: tile.width - Theme.tileMargin - width
        y: Theme.tileMargin
        height: Theme.tileStackHeight
        tileState: tile.state
        progress: tile.progress
        appId: tile.app_id
    }
}
