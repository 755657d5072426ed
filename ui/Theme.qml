pragma Singleton
import QtQuick

// Every colour and size of the window in one place.
QtObject {
    readonly property color background: "#141414"
    readonly property color divider: "#3C3C3C"
    readonly property color border: "#3C3C3C"
    readonly property color accent: "#E6B72D"
    readonly property color textPrimary: "#F0F0F0"
    readonly property color textSecondary: "#9696A0"
    readonly property color hoverFill: "#1F1F1F"
    readonly property color pressedFill: "#262626"

    readonly property int windowWidth: 500
    readonly property int windowHeight: 640
    readonly property int windowMinWidth: 460
    readonly property int windowMinHeight: 420
    readonly property int windowMaxWidth: 620

    readonly property int headerHeight: 72
    readonly property int footerHeight: 52
    readonly property int dividerHeight: 1
    readonly property int listMinHeight: 50
    readonly property int scrollBarThickness: 14

    readonly property int listPadding: 16
    readonly property int listSpacing: 10
    readonly property int tileHeight: 96
}
