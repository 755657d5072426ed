import QtQuick
import VantrelHub.Ui

Rectangle {
    color: Theme.background
}
