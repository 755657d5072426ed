/*
 * Opens the release-notes overlay for a tile and fills it. The handler first asks the events for a
 * request number. It then reports a fixed message at once, or spawns the task that fetches the
 * page and reports under that number.
 */
#include "updates/release_notes.h"

#include <vector>

#include "base/text.h"
#include "catalog/builtin_apps.h"
#include "catalog/hub_context.h"
#include "catalog/lookup.h"
#include "runtime/runtime.h"
#include "updates/note_lines.h"
#include "updates/release_note_events.h"

namespace hub {

namespace {

std::vector<NoteLine> message_line(const char* text) {
  return {NoteLine{static_cast<std::int32_t>(NoteLineKind::Paragraph), text}};
}

}  // namespace

void on_show_release_notes(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  // An unknown id opens nothing.
  if (!record) return;
  const std::optional<FeedEntry> entry = ctx.feed_for(app_id);
  std::string title = app_title(record->name);
  if (entry) title += " " + entry->version;
  // No feed entry, or an entry without a link, leaves the link empty, and the overlay shows the
  // no-notes message.
  const std::string link = entry && entry->release_notes_link ? *entry->release_notes_link : "";

  const std::uint64_t request = ctx.events.get<ReleaseNotesEvents>()->on_loading(title);
  if (!link.empty()) {
    ctx.runtime->spawn(load_release_notes(link, title, ctx.client, ctx.events.get<ReleaseNotesEvents>(), request));
    return;
  }
  ctx.events.get<ReleaseNotesEvents>()->on_loaded(request, title, message_line(no_release_notes_text));
}

void on_close_release_notes(ReleaseNotesEvents& events) { events.on_closed(); }

Task<void> load_release_notes(std::string link, std::string title, HttpClientHandle client,
                              std::shared_ptr<ReleaseNotesEvents> events, std::uint64_t request) {
  auto fetch = fetch_body(std::move(client), std::move(link),
                          HttpOptions::limited(std::chrono::seconds(20), release_notes_body_limit));
  auto page = co_await std::move(fetch);
  std::vector<NoteLine> lines;
  // The declared character set is not consulted: UTF-8, invalid bytes as U+FFFD.
  if (page.ok()) lines = html_to_note_lines(*page);
  // A failed fetch and a page that yields no text both end as the one failure line.
  if (lines.empty()) lines = message_line(release_notes_failed_text);
  events->on_loaded(request, std::move(title), std::move(lines));
}

}  // namespace hub
