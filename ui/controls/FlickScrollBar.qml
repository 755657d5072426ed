import QtQuick
import VantrelHub.Ui

// A scroll bar of a Flickable, drawn and driven as the Basic style's
// ScrollBar is, without loading Qt Quick Controls: a handle inside 2 px of
// padding, never shorter than the bar is thick, darker while the bar is
// pressed. A press on the track puts the handle's middle under the pointer, a
// drag moves the handle with it. Mouse only: a touch falls through to the
// flickable beneath, which pans.
Item {
    id: bar

    required property Flickable flickable
    property int orientation: Qt.Vertical
    readonly property bool vertical: orientation === Qt.Vertical
    readonly property alias pressed: input.pressed
    readonly property int padding: 2

    // Fractions of the content: the part in sight and where it starts. The
    // position follows the flickable and moves it while the bar is dragged.
    readonly property real size: bound(0, vertical ? flickable.visibleArea.heightRatio
                                                   : flickable.visibleArea.widthRatio, 1)
    property real position: 0
    readonly property real minimumSize: bound(0, vertical ? width / height : height / width, 1)

    readonly property real length: (vertical ? height : width) - 2 * padding

    // Where the handle shows: stretched to the minimum size, and shortened
    // by an overshoot past either end, down to the minimum size.
    readonly property real stretchedPosition: minimumSize > size && size !== 1
        ? position / (1 - size) * (1 - minimumSize) : position
    readonly property real visualSize: Math.max(minimumSize, bound(0, Math.max(size, minimumSize)
                                                                   + Math.min(0, stretchedPosition),
                                                                   Math.max(0, 1 - stretchedPosition)))
    readonly property real visualPosition: bound(0, stretchedPosition, Math.max(0, 1 - visualSize))

    function bound(low, value, high) { return Math.max(low, Math.min(high, value)); }
    // A length along the track as a position: the handle's stretch undone.
    function logicalPosition(p) { return minimumSize > size && minimumSize !== 1 ? p * (1 - size) / (1 - minimumSize) : p; }
    function positionAt(mouse) { return logicalPosition((vertical ? mouse.y : mouse.x) - padding) / length; }
    function moveTo(mouse) {
        const to = bound(0, positionAt(mouse) - input.offset, 1 - size);
        if (!same(to, position))
            position = to;
    }
    // Equal within the rounding of a product: moving the flickable to where it
    // is would stop its own motion.
    function same(a, b) { return Math.abs(a - b) * 1e12 <= Math.min(Math.abs(a), Math.abs(b)); }

    onPositionChanged: {
        const f = flickable;
        const to = vertical ? position * (f.contentHeight + f.topMargin + f.bottomMargin) - f.topMargin
                            : position * (f.contentWidth + f.leftMargin + f.rightMargin) - f.leftMargin;
        if (isNaN(to) || same(to, vertical ? f.contentY : f.contentX))
            return;
        if (vertical)
            f.contentY = to;
        else
            f.contentX = to;
    }
    Component.onCompleted: position = vertical ? flickable.visibleArea.yPosition : flickable.visibleArea.xPosition
    Connections {
        target: bar.flickable.visibleArea
        function onYPositionChanged() { if (bar.vertical) bar.position = bar.flickable.visibleArea.yPosition; }
        function onXPositionChanged() { if (!bar.vertical) bar.position = bar.flickable.visibleArea.xPosition; }
    }

    Rectangle {
        x: bar.padding + (bar.vertical ? 0 : bar.visualPosition * bar.length)
        y: bar.padding + (bar.vertical ? bar.visualPosition * bar.length : 0)
        width: bar.vertical ? bar.width - 2 * bar.padding : bar.length * bar.visualSize
        height: bar.vertical ? bar.length * bar.visualSize : bar.height - 2 * bar.padding
        radius: width / 2
        color: bar.pressed ? Theme.scrollHandlePressed : Theme.scrollHandle
        opacity: 0.75
    }

    MouseArea {
        id: input
        // Where the press took the handle: kept while dragging.
        property real offset: 0
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        onPressed: mouse => {
            if (mouse.source !== Qt.MouseEventNotSynthesized) {
                mouse.accepted = false;
                return;
            }
            const sz = Math.max(bar.size, bar.logicalPosition(bar.minimumSize));
            offset = bar.positionAt(mouse) - bar.position;
            if (offset < 0 || offset > sz)
                offset = sz / 2;
            bar.moveTo(mouse);
        }
        onPositionChanged: mouse => { if (pressed) bar.moveTo(mouse); }
        onReleased: mouse => {
            const along = bar.vertical ? mouse.y : mouse.x;
            if (along >= bar.padding && along < (bar.vertical ? bar.height : bar.width) - bar.padding)
                bar.moveTo(mouse);
            offset = 0;
        }
    }
}
