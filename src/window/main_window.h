#pragma once
// The program's one window: the QML scene with its AppState.
#include <memory>

#include "base/result.h"
#include "window/app_state.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace hub {

class MainWindow {
 public:
  // Builds the window from the QML compiled into the program (not shown yet).
  static Result<std::shared_ptr<MainWindow>> create();
  ~MainWindow();

  AppState& state() { return *state_; }
  QQuickWindow* window() const { return window_; }
  QQmlApplicationEngine& engine() { return *engine_; }

 private:
  MainWindow() = default;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace hub
