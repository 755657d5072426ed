// The floor of the first-frame benchmark: a plain Qt Quick window of 500x640
// with 24 rectangles, nothing else.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
import QtQuick.Window
Window {
    width: 500
    height: 640
    visible: true
    color: "#161616"
    Column {
        x: 16; y: 16; spacing: 4
        Repeater {
            model: 24
            Rectangle { objectName: "plainRect"; width: 468; height: 21; radius: 4; color: "#1F1F1F" }
        }
    }
}
)");
  if (engine.rootObjects().isEmpty()) return 2;
  return QGuiApplication::exec();
}
