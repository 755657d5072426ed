import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// Logo, name and version, and the catalog refresh control.
Rectangle {
    id: bar
    color: Theme.background

    // Target angle of the refresh icon: one full turn per click.
    property real refresh_angle: 0

    Image {
        objectName: "logo"
        x: Theme.barPadding
        y: (Theme.headerHeight - height) / 2
        width: Theme.logoSize
        height: Theme.logoSize
        source: "qrc:/resources/logo-96.png"
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
        Accessible.role: Accessible.Graphic
    }

    Item {
        id: titleCell
        objectName: "titleCell"
        x: Theme.barPadding + Theme.logoSize + Theme.headerSpacing
        width: Math.max(Math.max(nameText.implicitWidth, versionText.implicitWidth),
                        bar.width - x - Theme.headerSpacing - Theme.refreshButtonSize - Theme.barPadding)
        height: Theme.headerHeight

        readonly property real nameHeight: Math.ceil(nameText.implicitHeight)
        readonly property real versionHeight: Math.ceil(versionText.implicitHeight)

        Text {
            id: nameText
            objectName: "programName"
            text: "Vantrel Hub"
            textFormat: Text.PlainText
            font.pixelSize: Theme.titleTextSize
            font.weight: 800
            color: Theme.textPrimary
            width: titleCell.width
            height: titleCell.nameHeight
            y: (Theme.headerHeight - titleCell.nameHeight - 1 - titleCell.versionHeight) / 2
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: versionText
            objectName: "versionText"
            text: "v" + AppState.hub_version
            textFormat: Text.PlainText
            font.pixelSize: Theme.versionTextSize
            color: Theme.textSecondary
            width: titleCell.width
            height: titleCell.versionHeight
            y: nameText.y + titleCell.nameHeight + 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        id: refreshButton
        objectName: "refreshButton"
        x: bar.width - Theme.barPadding - width
        y: (Theme.headerHeight - height) / 2
        width: Theme.refreshButtonSize
        height: Theme.refreshButtonSize
        radius: Theme.buttonRadius
        color: refreshArea.pressed ? Theme.pressedFill : refreshArea.containsMouse ? Theme.hoverFill : "transparent"

        Item {
            id: refreshIcon
            objectName: "refreshIcon"
            x: 8.5; y: 8.5
            width: Theme.refreshIconSize; height: Theme.refreshIconSize
            rotation: bar.refresh_angle
            // A new click restarts the 600 ms from the angle shown then.
            Behavior on rotation {
                NumberAnimation {
                    duration: Theme.refreshTurnMs
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
                }
            }
            Image {
                anchors.fill: parent
                sourceSize.width: width
                sourceSize.height: height
                fillMode: Image.PreserveAspectFit
                source: "qrc:/resources/refresh-secondary.svg"
                visible: !AppState.catalog_refreshing
                Accessible.role: Accessible.Graphic
            }
            Image {
                anchors.fill: parent
                sourceSize.width: width
                sourceSize.height: height
                fillMode: Image.PreserveAspectFit
                source: "qrc:/resources/refresh-accent.svg"
                visible: AppState.catalog_refreshing
                Accessible.role: Accessible.Graphic
            }
        }
        MouseArea {
            id: refreshArea
            objectName: "refreshArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                bar.refresh_angle = bar.refresh_angle + 360
                AppState.reload_catalog()
            }
        }
    }
}
