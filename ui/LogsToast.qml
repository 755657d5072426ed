import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// The last support-log message, one line above the footer.
Rectangle {
    id: toast
    objectName: "logsToast"
    implicitHeight: Theme.toastHeight
    implicitWidth: Math.ceil(label.implicitWidth) + 2 * Theme.barPadding
    height: Theme.toastHeight
    color: Theme.background

    Text {
        id: label
        objectName: "toastText"
        x: Theme.barPadding
        width: Math.max(0, toast.width - 2 * Theme.barPadding)
        height: Math.ceil(implicitHeight)
        y: (Theme.toastHeight - height) / 2
        text: AppState.logs_status
        textFormat: Text.PlainText
        font.pixelSize: Theme.toastTextSize
        color: Theme.textSecondary
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
