// Draws the main window with the built-in catalog and saves the frame as PNG:
// `window_look_helper gui|widgets <file>`, with a QGuiApplication or a
// QApplication as the application object.
#include <QApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <memory>

#include "catalog/manifest.h"
#include "wait.h"
#include "window/main_window.h"
#include "window/tiles.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::unique_ptr<QGuiApplication> app;
  if (std::strcmp(argv[1], "widgets") == 0) app = std::make_unique<QApplication>(argc, argv);
  else app = std::make_unique<QGuiApplication>(argc, argv);
  auto built = hub::MainWindow::create();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto window = built.value();
  auto records = hub::parse_manifest(hub::builtin_manifest());
  if (!records) return 1;
  hub::set_tiles(*window, records.value());
  QQuickWindow* w = window->window();
  w->show();
  // Shown and laid out, however long a busy machine takes (a minute at most).
  if (!hub::test::exposed(w) || !hub::test::laid_out(w)) return 1;
  return w->grabWindow().save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
