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
    // The handle of the list's bars, the Basic style's mid and dark.
    readonly property color scrollHandle: "#BDBDBD"
    readonly property color scrollHandlePressed: "#353637"

    readonly property int listPadding: 16
    readonly property int listSpacing: 10
    readonly property int tileHeight: 96

    // Bars and their buttons.
    readonly property int barPadding: 16
    readonly property int headerSpacing: 14
    readonly property int footerSpacing: 12
    readonly property int logoSize: 48
    readonly property int refreshButtonSize: 36
    readonly property int refreshIconSize: 19
    readonly property int refreshTurnMs: 600
    readonly property int titleTextSize: 19
    readonly property int versionTextSize: 11
    readonly property int buttonTextSize: 12
    readonly property int buttonHeight: 32
    readonly property int buttonRadius: 8
    readonly property int iconButtonWidth: 40
    readonly property int iconGlyphSize: 17

    // Empty state, support-log row, tooltip.
    readonly property int emptyTextSize: 12
    readonly property int toastHeight: 26
    readonly property int toastTextSize: 11
    readonly property color tooltipFill: "#F70E0E0E"
    readonly property real tooltipTextSize: 11.5
    readonly property int tooltipMaxWidth: 280

    // Application tile.
    readonly property color tileFill: "#1F1F1F"
    readonly property color tileHoverFill: "#262626"
    readonly property int tileRadius: 10
    readonly property int tileMargin: 14
    readonly property int tileIconSize: 52
    readonly property int tileStackHeight: 68
    readonly property int tileTitleSize: 15
    readonly property int tileStatusSize: 12
    readonly property int tileButtonHeight: 30
    readonly property int tileButtonMinWidth: 96
    readonly property int tileButtonTextSize: 13
    readonly property int tooltipDelayMs: 450
    readonly property color link: "#4EA1FF"
    readonly property color linkHover: "#5EC1FF"
    readonly property color amber: "#E6B72D"
    readonly property color amberHover: "#FFD234"
    readonly property color amberPressed: "#C99A1F"
    readonly property color amberText: "#141414"
    readonly property color red: "#C83232"
    readonly property color redHover: "#E63A3A"
    readonly property color redPressed: "#A72A2A"
    readonly property color redText: "#FFFFFF"
    readonly property color grey: "#3C3C3C"
    readonly property color tileButtonHover: "#2A2A2A"

    // Release-notes overlay and its note lines.
    readonly property color notesBackdrop: "#CC000000"
    readonly property color notesPanelFill: "#1F1F1F"
    readonly property color notesCloseHover: "#262626"
    readonly property int notesPanelMaxWidth: 460
    readonly property int notesPanelMaxHeight: 560
    readonly property int notesSideMargin: 24
    readonly property int notesTopMargin: 36
    readonly property int notesPanelRadius: 12
    readonly property int notesTitleBarHeight: 48
    readonly property int notesTitleLeft: 16
    readonly property int notesTitleRight: 8
    readonly property int notesTitleSize: 15
    readonly property int notesTitleWeight: 700
    readonly property int notesCloseSize: 32
    readonly property int notesCloseRadius: 8
    readonly property int notesCloseGlyphSize: 24
    readonly property int notesBodyMinHeight: 50
    readonly property int notesPadding: 16
    readonly property int notesLineSpacing: 7
    readonly property int notesTextSize: 13
    readonly property int notesHeadingSize: 15
    readonly property int notesHeadingWeight: 800
    readonly property int notesBulletIndent: 13

    // Whole pixels for a length in the font's natural units.
    function ceil(v) { return Math.ceil(v) }
    // Whole percent of a fraction, halves away from zero.
    function percent(fraction) {
        var v = fraction * 100
        return v < 0 ? -Math.round(-v) : Math.round(v)
    }
    // A text for one line: every line break in it (CR LF as one) becomes a
    // space. Text breaks a plain line at some of them even without wrapping.
    function oneLine(text: string): string {
        return text.replace(/\r\n|[\n\r\v\f\u0085\u2028\u2029]/g, " ")
    }
}
