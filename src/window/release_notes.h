#pragma once
// Release notes: the handlers of show_release_notes / close_release_notes and
// the task that fetches a page and turns it into lines for the overlay.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "window/hub_context.h"
#include "catalog/note_lines.h"

namespace hub {

class MainWindow;

struct ReleaseNotesState {
  std::string title;
  std::vector<NoteLine> lines;
  std::thread::id ui_thread;
  std::weak_ptr<MainWindow> window;
  bool open = false;
  bool loading = false;
};

inline constexpr const char* no_release_notes_text = "No release notes available.";
inline constexpr const char* release_notes_failed_text = "Could not load release notes.";

// The name without a leading "Vantrel " when something other than white
// space follows it; otherwise the whole name.
std::string release_notes_title(const std::string& name);

// Sets open, loading, title and lines (in that order). Window thread.
void apply_release_notes(MainWindow& window, ReleaseNotesState state);
void post_release_notes(ReleaseNotesState state);

void on_show_release_notes(const HubContext& ctx, const std::string& app_id);
void on_close_release_notes(std::thread::id ui_thread, std::weak_ptr<MainWindow> window);

// Fetches `link` (20 s limit) and posts exactly one state when it ends.
Task<void> load_release_notes(std::string link, std::string title, HttpClientHandle client,
                              std::thread::id ui_thread, std::weak_ptr<MainWindow> window);

}  // namespace hub
