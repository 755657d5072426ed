#pragma once
// The program's one window: the QML scene with its AppState.
#include <memory>

#include "base/result.h"
#include "window/app_state.h"

class QQmlApplicationEngine;
class QQmlComponent;
class QQuickWindow;

namespace hub {

// Picks Qt Quick's basic render loop, whose animations follow the clock,
// unless QSG_RENDER_LOOP says otherwise. It sets an environment variable:
// for the start of main, before any other thread runs and any window exists.
void choose_render_loop();

class MainWindow {
 public:
  // Builds the window from the QML compiled into the program (not shown yet).
  static Result<std::shared_ptr<MainWindow>> create();
  ~MainWindow();

  AppState& state() { return *state_; }
  QQuickWindow* window() const { return window_; }
  QQmlApplicationEngine& engine() { return *engine_; }

  // Loads the release-notes overlay's type in the background, so that the
  // first click on "Release notes" does not wait for it and its imports.
  // For after the first frame; the overlay works the same without it. The
  // component (owned by the engine) tells when the type is ready.
  QQmlComponent* prepare_release_notes();

  // Completes what the engine still builds in the background (the list's
  // rows in the buffer beyond the screen). For right before the tiles are
  // replaced: a row still being built when the rows are reset leaves the
  // list cancelling it by its old index, which the new rows may not have.
  void finish_background_building();

 private:
  MainWindow() = default;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  QQmlComponent* release_notes_ahead_ = nullptr;  // owned by the engine
};

}  // namespace hub
