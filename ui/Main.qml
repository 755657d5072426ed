import QtQuick
import QtQuick.Window
import VantrelHub.Native
import VantrelHub.Ui

Window {
    id: root
    objectName: "mainWindow"
    title: "Vantrel Hub"
    color: Theme.background
    width: Theme.windowWidth
    height: Theme.windowHeight
    minimumWidth: Theme.windowMinWidth
    minimumHeight: Theme.windowMinHeight
    maximumWidth: Theme.windowMaxWidth
    visible: false

    // A loaded item's implicit height, 0 without one (a Loader knows its item
    // only as an object).
    function implicitHeightOf(item: Item): real {
        return item !== null ? item.implicitHeight : 0
    }

    Column {
        id: rootColumn
        anchors.fill: parent

        HeaderBar {
            id: header
            objectName: "headerBar"
            width: parent.width
            height: Theme.headerHeight
        }
        Rectangle {
            objectName: "upperDivider"
            width: parent.width
            height: Theme.dividerHeight
            color: Theme.divider
        }
        AppList {
            id: listArea
            objectName: "listArea"
            width: parent.width
            height: Math.max(Theme.listMinHeight,
                             root.height - Theme.headerHeight - Theme.footerHeight
                             - 2 * Theme.dividerHeight - (toastLoader.item ? toastLoader.height : 0))
        }
        Rectangle {
            objectName: "lowerDivider"
            width: parent.width
            height: Theme.dividerHeight
            color: Theme.divider
        }
        Loader {
            id: toastLoader
            objectName: "toastPlace"
            width: parent.width
            active: AppState.logs_status !== ""
            visible: active
            height: root.implicitHeightOf(item)
            source: "LogsToast.qml"
        }
        FooterBar {
            id: footer
            objectName: "footerBar"
            width: parent.width
            height: Theme.footerHeight
        }
    }

    Loader {
        objectName: "tooltipPlace"
        active: AppState.tooltip_text !== ""
        source: "Tooltip.qml"
    }

    Loader {
        objectName: "releaseNotesPlace"
        anchors.fill: parent
        active: AppState.release_notes_open
        source: "ReleaseNotesDialog.qml"
    }
}
