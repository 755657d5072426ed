import QtQuick
import VantrelHub.Ui

Item {
}
