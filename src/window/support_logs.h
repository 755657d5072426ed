#pragma once
// The support-log status in the window: the collect-logs control's busy state
// and the toast's message, set from window messages.
#include <memory>
#include <optional>
#include <string>

#include "support_logs/collect_logs.h"
#include "window/window_message.h"

namespace hub {

class AppState;

// Window thread: sets collecting_logs to `busy` and, when given, logs_status.
void apply_logs_status(AppState& state, bool busy, const std::optional<std::string>& message);
// Window thread: empties logs_status only while it still reads `message`.
void clear_logs_status(AppState& state, const std::string& message);

// From any thread: the same, posted to the window.
void post_logs_status(const WindowHandle& w, bool busy, std::optional<std::string> message);
void post_clear_logs_status(const WindowHandle& w, std::string message);

// The window's side of a collection's events.
std::shared_ptr<SupportLogEvents> window_support_log_events(WindowHandle w);

}  // namespace hub
