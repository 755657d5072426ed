import QtQuick
import VantrelHub.Native
import VantrelHub.Ui

// Chat and help links at the left; support-log and self-update actions at the right.
Rectangle {
    id: bar
    color: Theme.background

    IconButton {
        objectName: "chatButton"
        x: Theme.barPadding
        y: (Theme.footerHeight - height) / 2
        icon: "chat"
        onClicked: AppState.open_link(HubLinks.chat_url)
    }
    IconButton {
        objectName: "helpButton"
        x: Theme.barPadding + Theme.iconButtonWidth + Theme.footerSpacing
        y: (Theme.footerHeight - height) / 2
        icon: "help"
        onClicked: AppState.open_link(HubLinks.help_url)
    }
    TextButton {
        id: logsButton
        objectName: "collectLogsButton"
        x: updateButton.x - Theme.footerSpacing - width
        y: (Theme.footerHeight - height) / 2
        text: AppState.collecting_logs ? "Collecting…" : "Collect logs"
        enabled: !AppState.collecting_logs
        onClicked: AppState.collect_logs()
    }
    TextButton {
        id: updateButton
        objectName: "hubUpdateButton"
        x: bar.width - Theme.barPadding - width
        y: (Theme.footerHeight - height) / 2
        text: "Check for Hub updates"
        onClicked: AppState.check_hub_updates()
    }
}
