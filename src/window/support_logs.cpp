/*
 * Carries support-log collection events to the window. Each event becomes a window message that
 * sets or clears the busy flag and the status text in AppState, so the collecting code on any
 * thread never touches the window's state itself.
 */
#include "window/support_logs.h"

#include "support_logs/collect_logs.h"
#include "window/app_state.h"
#include "window/main_window.h"

namespace hub {
namespace {

class WindowSupportLogEvents : public SupportLogEvents {
 public:
  explicit WindowSupportLogEvents(WindowHandle w) : window_(std::move(w)) {}
  void on_collecting_started(std::string message) override { post_logs_status(window_, true, std::move(message)); }
  void on_collecting_finished(std::string message) override { post_logs_status(window_, false, std::move(message)); }
  // An expired message clears the status only while it is still the one shown, so a newer status
  // survives.
  void on_message_expired(std::string message) override { post_clear_logs_status(window_, std::move(message)); }

 private:
  WindowHandle window_;
};

}  // namespace

void apply_logs_status(AppState& state, bool busy, const std::optional<std::string>& message) {
  state.set_collecting_logs(busy);
  // Without a message the status text stays as it was, and only busy changes.
  if (message) state.set_logs_status(QString::fromStdString(*message));
}

void clear_logs_status(AppState& state, const std::string& message) {
  // Exact comparison: any other text, however close, stays.
  if (state.logs_status() == QString::fromStdString(message)) state.set_logs_status(QString());
}

void post_logs_status(const WindowHandle& w, bool busy, std::optional<std::string> message) {
  // The lambda owns the message, so it outlives the caller's string.
  post_window_message(w, [busy, message = std::move(message)](MainWindow& window) {
    apply_logs_status(window.state(), busy, message);
  });
}

void post_clear_logs_status(const WindowHandle& w, std::string message) {
  post_window_message(
      w, [message = std::move(message)](MainWindow& window) { clear_logs_status(window.state(), message); });
}

std::shared_ptr<SupportLogEvents> window_support_log_events(WindowHandle w) {
  return std::make_shared<WindowSupportLogEvents>(std::move(w));
}

}  // namespace hub
