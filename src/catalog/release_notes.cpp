/*
 * Shows an application's release notes: the title is its catalog name, minus a leading "Vantrel ",
 * plus the feed entry's version when there is one. Loading is announced first. Then either the
 * fixed no-notes message arrives at once, or a spawned task fetches the link and turns its HTML
 * into lines; it shows a failure message when the fetch fails, returns an error status or yields
 * no lines.
 */
#include "catalog/release_notes.h"

#include "catalog/lookup.h"
#include "base/text.h"

namespace hub {

namespace {

std::vector<NoteLine> message_line(const char* text) { return {NoteLine{1, text}}; }

}  // namespace

std::string release_notes_title(const std::string& name) {
  static constexpr std::string_view prefix = "Vantrel ";
  // A prefix test; the name stays whole when only blanks follow the prefix, so "Vantrel Hub" gives
  // "Hub" but "Vantrel " stays as it is.
  if (name.rfind(prefix, 0) == 0) {
    std::string rest = name.substr(prefix.size());
    if (!trim_unicode(rest).empty()) return rest;
  }
  return name;
}

void on_show_release_notes(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  // An unknown id shows nothing, not even loading.
  if (!record) return;
  const std::optional<FeedEntry> entry = ctx.feed_for(app_id);
  std::string title = release_notes_title(record->name);
  if (entry) title += " " + entry->version;
  const std::string link = entry && entry->release_notes_link ? *entry->release_notes_link : "";

  ctx.events.release_notes->on_loading(title);
  if (!link.empty()) {
    ctx.runtime->spawn(load_release_notes(link, title, ctx.client, ctx.events.release_notes));
    return;
  }
  ctx.events.release_notes->on_loaded(title, message_line(no_release_notes_text));
}

void on_close_release_notes(ReleaseNotesEvents& events) { events.on_closed(); }

Task<void> load_release_notes(std::string link, std::string title, HttpClientHandle client,
                              std::shared_ptr<ReleaseNotesEvents> events) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(20);
  options.max_body = release_notes_body_limit;
  auto request = client->get(std::move(link), std::move(options));
  auto response = co_await std::move(request);
  std::vector<NoteLine> lines;
  if (response.ok() && !is_error_status(response->status)) {
    // The declared character set is not consulted: UTF-8, invalid bytes as U+FFFD.
    lines = html_to_note_lines(response->body);
  }
  if (lines.empty()) lines = message_line(release_notes_failed_text);
  events->on_loaded(std::move(title), std::move(lines));
}

}  // namespace hub
