/*
 * Opens, fills and closes the release-notes overlay. A show request posts an open, loading state
 * at once, then either starts a fetch that posts its one result later or posts a fixed message.
 * Every state reaches the model through post_release_notes, which applies it on the window thread.
 */
#include "window/release_notes.h"

#include "window/catalog.h"
#include "window/main_window.h"
#include "window/release_note_model.h"
#include "base/text.h"

namespace hub {

namespace {

std::vector<NoteLine> message_line(const char* text) { return {NoteLine{1, text}}; }

}  // namespace

std::string release_notes_title(const std::string& name) {
  static constexpr std::string_view prefix = "Vantrel ";
  // A starts-with test: rfind from position 0 can only match at the front. A name that is the
  // prefix followed by spaces alone keeps the whole name.
  if (name.rfind(prefix, 0) == 0) {
    std::string rest = name.substr(prefix.size());
    if (!trim_unicode(rest).empty()) return rest;
  }
  return name;
}

void apply_release_notes(MainWindow& window, ReleaseNotesState s) {
  AppState& state = window.state();
  state.set_release_notes_open(s.open);
  state.set_release_notes_loading(s.loading);
  state.set_release_notes_title(QString::fromStdString(s.title));
  state.release_notes_lines()->set_lines(std::move(s.lines));
}

void post_release_notes(ReleaseNotesState state) {
  WindowHandle handle{state.ui_thread, state.window};
  // A message runs once: its lines move into the model.
  post_window_message(handle, [s = std::move(state)](MainWindow& w) mutable { apply_release_notes(w, std::move(s)); });
}

void on_show_release_notes(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  const std::optional<FeedEntry> entry = ctx.feed_for(app_id);
  std::string title = release_notes_title(record->name);
  // With a feed entry the version is appended; for example, title "Editor" and version 2.1 give
  // "Editor 2.1".
  if (entry) title += " " + entry->version;
  const std::string link = entry && entry->release_notes_link ? *entry->release_notes_link : "";

  // Posted before anything else, with no lines and loading set, so the overlay opens before any
  // fetch ends.
  post_release_notes(ReleaseNotesState{title, {}, ctx.ui_thread, ctx.window, true, true});
  if (!link.empty()) {
    ctx.runtime->spawn(load_release_notes(link, title, ctx.client, ctx.ui_thread, ctx.window));
    return;
  }
  post_release_notes(ReleaseNotesState{title, message_line(no_release_notes_text), ctx.ui_thread, ctx.window, true, false});
}

void on_close_release_notes(std::thread::id ui_thread, std::weak_ptr<MainWindow> window) {
  // Empty title and lines with open and loading false: closing also empties the model.
  post_release_notes(ReleaseNotesState{"", {}, ui_thread, std::move(window), false, false});
}

Task<void> load_release_notes(std::string link, std::string title, HttpClientHandle client,
                              std::thread::id ui_thread, std::weak_ptr<MainWindow> window) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(20);
  options.max_body = release_notes_body_limit;
  auto request = client->get(std::move(link), std::move(options));
  auto response = co_await std::move(request);
  std::vector<NoteLine> lines;
  // A failed request and a status from 400 to 599 both leave lines empty.
  if (response.ok() && !(response->status >= 400 && response->status <= 599)) {
    // The declared character set is not consulted: UTF-8, invalid bytes as U+FFFD.
    lines = html_to_note_lines(response->body);
  }
  // A page that converts to no lines is shown the same way as a failed fetch.
  if (lines.empty()) lines = message_line(release_notes_failed_text);
  post_release_notes(ReleaseNotesState{std::move(title), std::move(lines), ui_thread, std::move(window), true, false});
}

}  // namespace hub
