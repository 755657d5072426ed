// The floor of the first-frame benchmark: a plain Qt Quick window of 500x640
// with 24 rectangles, nothing else. With --text-and-image it also shows one
// line of text and the 96 px logo: what any first frame with words and an
// icon costs beyond the plain window (fonts, image decoding).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <cstring>

int main(int argc, char** argv) {
  const bool text_and_image = argc > 1 && std::strcmp(argv[1], "--text-and-image") == 0;
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  QByteArray extra;
  if (text_and_image)
    extra = R"(
    Text { x: 16; y: 600; text: "Vantrel Hub"; font.pixelSize: 14; color: "#F2F2F2" }
    Image { x: 388; y: 520; source: "file://)" HUB_SOURCE_DIR R"(/resources/logo-96.png" }
)";
  QByteArray qml = R"(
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
@EXTRA@
}
)";
  qml.replace("@EXTRA@", extra);
  engine.loadData(qml);
  if (engine.rootObjects().isEmpty()) return 2;
  return QGuiApplication::exec();
}
