#include "window/window_events.h"

#include <utility>

#include "support_logs/collect_logs.h"
#include "window/main_window.h"
#include "window/progress_coalescer.h"
#include "window/release_note_model.h"
#include "window/support_logs.h"
#include "window/tiles.h"

namespace hub {

void apply_catalog_refreshing(MainWindow& window, bool refreshing) {
  window.state().set_catalog_refreshing(refreshing);
}

void apply_release_notes(MainWindow& window, ReleaseNotesState s) {
  AppState& state = window.state();
  state.set_release_notes_open(s.open);
  state.set_release_notes_loading(s.loading);
  state.set_release_notes_title(QString::fromStdString(s.title));
  state.release_notes_lines()->set_lines(std::move(s.lines));
}

void WindowEvents::on_refreshing(bool refreshing) {
  post_window_message(window_, [refreshing](MainWindow& w) { apply_catalog_refreshing(w, refreshing); });
}

// The one-shot completes either way, also when the message is dropped
// without running. The rows are made here, on the task's thread: the window
// thread only swaps them in. Only the first screen's rows look up their icon
// here; the catalog run writes the other built-in icon files afterwards.
void WindowEvents::on_catalog_replaced(const std::vector<AppRecord>& records, std::shared_ptr<OneShot::Sender> shown) {
  post_window_message(
      window_, [rows = make_tile_rows(records, tile_icons_with_rows), shown = std::move(shown)](MainWindow& w) mutable {
        show_replaced_tiles(w, std::move(rows));
        shown->complete();
      });
}

// The icon file is decoded here, on the check's thread.
void WindowEvents::on_app_checked(FeedResultUpdate update) {
  QString icon = loaded_icon_of(update.icon_file);
  post_window_message(
      window_, [icon = std::move(icon), u = std::move(update)](MainWindow& w) { apply_feed_result(w, u, icon); });
}

void WindowEvents::on_download_only(DownloadOnlyUpdate update) {
  QString icon = loaded_icon_of(update.icon_file);
  post_window_message(window_, [icon = std::move(icon), u = std::move(update)](MainWindow& w) {
    apply_download_only_tile(w, u, icon);
  });
}

// Window messages run in the order posted: this one runs after every
// report posted before it.
void WindowEvents::on_taken_in(std::shared_ptr<OneShot::Sender> taken) {
  post_window_message(window_, [taken = std::move(taken)](MainWindow&) { taken->complete(); });
}

std::uint64_t WindowEvents::on_loading(std::string title) {
  const std::uint64_t request = ++last_request_;
  post_window_message(window_, [s = ReleaseNotesState{std::move(title), {}, true, true}, request,
                                shown = shown_request_](MainWindow& w) {
    *shown = request;
    apply_release_notes(w, s);
  });
  return request;
}

void WindowEvents::on_loaded(std::uint64_t request, std::string title, std::vector<NoteLine> lines) {
  // A message runs once: its lines move into the model.
  post_window_message(window_, [s = ReleaseNotesState{std::move(title), std::move(lines), true, false}, request,
                                shown = shown_request_](MainWindow& w) mutable {
    if (*shown == request) apply_release_notes(w, std::move(s));
  });
}

void WindowEvents::on_closed() {
  post_window_message(window_, [shown = shown_request_](MainWindow& w) {
    *shown = 0;
    apply_release_notes(w, ReleaseNotesState{});
  });
}

void WindowEvents::on_started(TileRef tile) {
  post_window_message(window_, [tile = std::move(tile)](MainWindow& w) { apply_transfer_started(w, tile); });
}

// Progress comes after every chunk; the coalescer hands the window only the
// newest fraction of a row, still in order with the other updates.
void WindowEvents::on_install_progress(TileRef tile, float fraction) {
  post_row_progress(window_, tile, fraction, set_install_progress);
}

void WindowEvents::on_installed(TileRef tile, std::string version) {
  post_window_message(window_, [tile = std::move(tile), version = std::move(version)](MainWindow& w) {
    apply_install_done(w, tile, version);
  });
}

void WindowEvents::on_install_failed(TileRef tile, std::string message) {
  post_window_message(window_, [tile = std::move(tile), message = std::move(message)](MainWindow& w) {
    apply_install_failed(w, tile, message);
  });
}

void WindowEvents::on_download_progress(TileRef tile, float fraction) {
  post_row_progress(window_, tile, fraction, set_download_progress);
}

void WindowEvents::on_downloaded(TileRef tile) {
  post_window_message(window_, [tile = std::move(tile)](MainWindow& w) { apply_download_done(w, tile); });
}

void WindowEvents::on_download_failed(TileRef tile, std::string message) {
  post_window_message(window_, [tile = std::move(tile), message = std::move(message)](MainWindow& w) {
    apply_download_failed(w, tile, message);
  });
}

HubEvents window_events(const WindowHandle& window) {
  auto events = std::make_shared<WindowEvents>(window);
  HubEvents all;
  all.set<CatalogEvents>(events).set<ReleaseNotesEvents>(events).set<InstallEvents>(events);
  all.set<SupportLogEvents>(window_support_log_events(window));
  return all;
}

}  // namespace hub
