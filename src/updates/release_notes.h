#pragma once
// Release notes: the handlers of show_release_notes / close_release_notes and
// the task that fetches a page and turns it into lines for the overlay.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

struct HubContext;
class ReleaseNotesEvents;

inline constexpr const char* no_release_notes_text = "No release notes available.";
inline constexpr const char* release_notes_failed_text = "Could not load release notes.";

void on_show_release_notes(const HubContext& ctx, const std::string& app_id);
void on_close_release_notes(ReleaseNotesEvents& events);

// Fetches `link` (20 s limit) and reports exactly once when it ends, as the
// result of `request`.
Task<void> load_release_notes(std::string link, std::string title, HttpClientHandle client,
                              std::shared_ptr<ReleaseNotesEvents> events, std::uint64_t request);

}  // namespace hub
