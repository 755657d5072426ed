#include "window/main_window.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QUrl>

#include "window/hub_links.h"

namespace hub {

void register_qml_types(AppState* state) {
  qmlRegisterUncreatableType<TileListModel>("VantrelHub.Native", 1, 0, "TileListModel", "owned by AppState");
  qmlRegisterUncreatableType<ReleaseNoteListModel>("VantrelHub.Native", 1, 0, "ReleaseNoteListModel",
                                                   "owned by AppState");
  qmlRegisterSingletonInstance("VantrelHub.Native", 1, 0, "AppState", state);
  register_hub_links();
}

Result<std::shared_ptr<MainWindow>> MainWindow::create() {
  std::shared_ptr<MainWindow> w(new MainWindow());
  w->state_ = std::make_unique<AppState>();
  register_qml_types(w->state_.get());
  w->engine_ = std::make_unique<QQmlApplicationEngine>();
  w->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  QString errors;
  QObject::connect(w->engine_.get(), &QQmlApplicationEngine::warnings, [&errors](const QList<QQmlError>& list) {
    for (const auto& e : list) errors += e.toString() + QLatin1Char('\n');
  });
  w->engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/VantrelHub/Ui/Main.qml")));
  const auto roots = w->engine_->rootObjects();
  if (roots.isEmpty()) return make_error("window could not be created: " + errors.trimmed().toStdString());
  w->window_ = qobject_cast<QQuickWindow*>(roots.first());
  if (!w->window_) return make_error("window could not be created: the root is not a window");
  return w;
}

MainWindow::~MainWindow() {
  if (state_) state_->clear_handlers();
  engine_.reset();
}

}  // namespace hub
