#include "window/main_window.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlIncubationController>
#include <QQuickWindow>
#include <QUrl>
#include <atomic>
#include <optional>

// The type registration of the "VantrelHub.Native" QML module (generated);
// the engine calls it when QML first imports the module.
void qml_register_types_VantrelHub_Native();

namespace hub {
namespace {

// Qt Quick re-checks hover once a frame, but before it lays the scene out:
// a button that a layout moves under a resting pointer, or away from it (the
// "Show" that replaces "Download"), keeps the hover state of its place before
// the layout until the pointer moves. So after each frame drawn while the
// pointer is over the window and no button is held, the pointer's last move
// is repeated once; hover then follows the laid-out scene. A repeat that
// changes nothing draws no frame, so this settles.
class HoverRefresh : public QObject {
 public:
  explicit HoverRefresh(QQuickWindow* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
    connect(window, &QQuickWindow::afterAnimating, this, &HoverRefresh::frame_drawn);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (repeating_) return false;
    switch (e->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: pointer_ = static_cast<QMouseEvent*>(e)->position(); break;
      case QEvent::Enter: pointer_ = static_cast<QEnterEvent*>(e)->position(); break;
      case QEvent::Leave:
      case QEvent::Hide: pointer_.reset(); break;
      default: break;
    }
    return false;
  }

 private:
  void frame_drawn() {
    if (!pointer_ || scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &HoverRefresh::repeat_move, Qt::QueuedConnection);
  }
  void repeat_move() {
    scheduled_ = false;
    if (!pointer_ || QGuiApplication::mouseButtons() != Qt::NoButton) return;
    QMouseEvent move(QEvent::MouseMove, *pointer_, *pointer_, window_->mapToGlobal(*pointer_), Qt::NoButton,
                     Qt::NoButton, QGuiApplication::keyboardModifiers());
    repeating_ = true;
    QCoreApplication::sendEvent(window_, &move);
    repeating_ = false;
  }

  QQuickWindow* window_;
  std::optional<QPointF> pointer_;  // window coordinates
  bool scheduled_ = false;
  bool repeating_ = false;
};

}  // namespace

void choose_render_loop() {
  // Qt Quick's threaded render loop counts each frame as one refresh of the
  // screen and advances animations by that much. Where swaps are not held to
  // the screen's refresh (Xvfb, a software GL, a display faster than the
  // rate reported) animations run too fast: the refresh icon's 600 ms turn
  // took 250 ms. The basic loop times them by the clock.
  if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
}

Result<std::shared_ptr<MainWindow>> MainWindow::create() {
  std::shared_ptr<MainWindow> w(new MainWindow());
  w->state_ = std::make_unique<AppState>();
  // Links the registration in from the static library; nothing else refers to it.
  volatile auto registration = &qml_register_types_VantrelHub_Native;
  (void)registration;
  w->engine_ = std::make_unique<QQmlApplicationEngine>();
  w->state_->attach_to(*w->engine_);
  w->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  QString errors;
  // Only the load's warnings: the engine warns later too, after `errors` is gone.
  const auto collect =
      QObject::connect(w->engine_.get(), &QQmlApplicationEngine::warnings, [&errors](const QList<QQmlError>& list) {
        for (const auto& e : list) errors += e.toString() + QLatin1Char('\n');
      });
  w->engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/VantrelHub/Ui/Main.qml")));
  QObject::disconnect(collect);
  const auto roots = w->engine_->rootObjects();
  if (roots.isEmpty()) return make_error("window could not be created: " + errors.trimmed().toStdString());
  w->window_ = qobject_cast<QQuickWindow*>(roots.first());
  if (!w->window_) return make_error("window could not be created: the root is not a window");
  new HoverRefresh(w->window_);
  return w;
}

QQmlComponent* MainWindow::prepare_release_notes() {
  if (release_notes_ahead_) return release_notes_ahead_;
  // Compiled on the engine's loader thread; the overlay's Loader then finds
  // the type, and the modules it imports, ready.
  release_notes_ahead_ =
      new QQmlComponent(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/VantrelHub/Ui/ReleaseNotesDialog.qml")),
                        QQmlComponent::Asynchronous, engine_.get());
  return release_notes_ahead_;
}

void MainWindow::finish_background_building() {
  QQmlIncubationController* controller = engine_->incubationController();
  if (!controller || controller->incubatingObjectCount() == 0) return;
  std::atomic<bool> go{true};
  controller->incubateWhile(&go);
}

MainWindow::~MainWindow() {
  if (state_) state_->clear_handlers();
  engine_.reset();
}

}  // namespace hub
