import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// The tile's controls stack: the buttons, or the percentage, that fit the
// tile's state, one under the other, centred in the stack's height. As wide
// as its widest control; every control takes that width.
Item {
    id: controls
    objectName: "controls"

    required property int tileState
    required property real progress
    required property string appId

    // One control of the stack.
    component Control: QtObject {
        // "action": a filled button in `variant`; "plain": the outlined
        // button; "percent": a bare label.
        property string kind: "action"
        property string text
        property string variant: "amber"
        property bool shown
        signal run()
    }

    function shownIn(states) {
        return states.indexOf(controls.tileState) >= 0
    }

    // The stack, top to bottom: each control, the states it shows in, what it does.
    readonly property list<Control> table: [
        Control {
            text: "Install"
            shown: controls.shownIn([TileState.Available])
            onRun: AppState.install_app(controls.appId)
        },
        Control {
            text: "Update"
            shown: controls.shownIn([TileState.UpdateAvailable])
            onRun: AppState.install_app(controls.appId)
        },
        Control {
            kind: "plain"
            text: "Launch"
            shown: controls.shownIn([TileState.Installed, TileState.UpdateAvailable])
            onRun: AppState.launch_app(controls.appId)
        },
        Control {
            text: "Retry"
            variant: "red"
            shown: controls.shownIn([TileState.Failed])
            onRun: AppState.install_app(controls.appId)
        },
        Control {
            text: "Unavailable"
            variant: "grey"
            shown: controls.shownIn([TileState.Unavailable])
        },
        Control {
            text: "Download"
            shown: controls.shownIn([TileState.DownloadOnly])
            onRun: AppState.download_app(controls.appId)
        },
        Control {
            text: "Show"
            shown: controls.shownIn([TileState.Downloaded])
            onRun: AppState.reveal_download(controls.appId)
        },
        Control {
            kind: "plain"
            text: "Download again"
            shown: controls.shownIn([TileState.Downloaded])
            onRun: AppState.download_app(controls.appId)
        },
        Control {
            kind: "percent"
            text: controls.tileState === TileState.Downloading ? Theme.percent(controls.progress) + "%" : ""
            shown: controls.shownIn([TileState.Checking, TileState.Downloading, TileState.Installing])
        }
    ]

    // The widest control shown now: a shown slot's implicit width is its
    // control's.
    readonly property real stackWidth: {
        var widest = 0
        for (var i = 0; i < slots.count; ++i)
            widest = Math.max(widest, controls.shownWidth(slots.itemAt(i)))
        return widest
    }
    function shownWidth(slot: Item): real {
        return slot !== null && slot.visible ? slot.implicitWidth : 0
    }

    width: stackWidth

    Column {
        id: stack
        objectName: "controlsStack"
        y: (Theme.tileStackHeight - height) / 2
        width: controls.stackWidth
        spacing: 6

        Repeater {
            id: slots
            model: controls.table
            // One place of the stack, as wide as the stack: the control of
            // its entry while the entry is shown.
            // qmllint disable unqualified
            // (The linter of Qt 6.4 does not follow ids into a delegate or a
            // Component; they resolve there through this file's context as ever.)
            delegate: Loader {
                id: slot
                required property Control modelData
                active: modelData.shown
                visible: active
                width: controls.stackWidth
                sourceComponent: modelData.kind === "percent" ? percentLabel
                               : modelData.kind === "plain" ? plainButton : actionButton

                Component {
                    id: actionButton
                    TileActionButton {
                        text: slot.modelData.text
                        variant: slot.modelData.variant
                        onClicked: slot.modelData.run()
                    }
                }
                Component {
                    id: plainButton
                    TileButton {
                        text: slot.modelData.text
                        onClicked: slot.modelData.run()
                    }
                }
                Component {
                    id: percentLabel
                    Item {
                        implicitWidth: Math.ceil(percentText.implicitWidth)
                        implicitHeight: Math.ceil(percentText.implicitHeight)
                        Text {
                            id: percentText
                            objectName: "label"
                            width: parent.width
                            height: parent.height
                            text: slot.modelData.text
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Theme.textSecondary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
