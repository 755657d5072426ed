#pragma once
// The window's side of what the tasks report: every event becomes a window
// message that changes AppState or one tile row on the window thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "installer/install_events.h"
#include "updates/catalog_events.h"
#include "updates/note_lines.h"
#include "updates/release_note_events.h"
#include "window/window_message.h"

namespace hub {

class MainWindow;

class WindowEvents final : public CatalogEvents, public ReleaseNotesEvents, public InstallEvents {
 public:
  explicit WindowEvents(WindowHandle window) : window_(std::move(window)) {}

  void on_refreshing(bool refreshing) override;
  void on_catalog_replaced(const std::vector<AppRecord>& records, std::shared_ptr<OneShot::Sender> shown) override;
  void on_app_checked(FeedResultUpdate update) override;
  void on_download_only(DownloadOnlyUpdate update) override;
  void on_taken_in(std::shared_ptr<OneShot::Sender> taken) override;

  std::uint64_t on_loading(std::string title) override;
  void on_loaded(std::uint64_t request, std::string title, std::vector<NoteLine> lines) override;
  void on_closed() override;

  void on_started(TileRef tile) override;
  void on_install_progress(TileRef tile, float fraction) override;
  void on_installed(TileRef tile, std::string version) override;
  void on_install_failed(TileRef tile, std::string message) override;
  void on_download_progress(TileRef tile, float fraction) override;
  void on_downloaded(TileRef tile) override;
  void on_download_failed(TileRef tile, std::string message) override;

 private:
  WindowHandle window_;
  std::atomic<std::uint64_t> last_request_{0};
  // The request the overlay shows (0: closed); window thread only, in the
  // order the messages run.
  std::shared_ptr<std::uint64_t> shown_request_ = std::make_shared<std::uint64_t>(0);
};

// Every receiver of a context, all posting to `window`.
HubEvents window_events(const WindowHandle& window);

// What the release-notes overlay shows.
struct ReleaseNotesState {
  std::string title;
  std::vector<NoteLine> lines;
  bool open = false;
  bool loading = false;
};

// Window-message bodies for AppState (window thread); the tile rows' are in
// window/tiles.h.
void apply_catalog_refreshing(MainWindow& window, bool refreshing);
// Sets open, loading, title and lines (in that order); the lines move into
// the model.
void apply_release_notes(MainWindow& window, ReleaseNotesState state);

}  // namespace hub
