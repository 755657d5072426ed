#pragma once
// The program's one window: the QML scene with its AppState.
#include <QQuickWindow>

#include <memory>

#include "window/app_state.h"
#include "base/result.h"

class QQmlApplicationEngine;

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
