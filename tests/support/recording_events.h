#pragma once
// Every event of the catalog, release-notes, install and support-log tasks,
// kept in order, for tests that run the tasks without a window.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "installer/install_events.h"
#include "support_logs/collect_logs.h"
#include "updates/catalog_events.h"
#include "updates/release_note_events.h"

namespace hub::test {

class RecordingEvents final : public CatalogEvents,
                              public ReleaseNotesEvents,
                              public InstallEvents,
                              public SupportLogEvents {
 public:
  // One release-notes, install or support-log event: its name ("loading",
  // "loaded", "closed"; "started", "install_progress", "installed",
  // "install_failed", "download_progress", "downloaded", "download_failed";
  // "collecting_started", "collecting_finished", "message_expired") and what
  // it carried.
  struct Event {
    std::string what;
    TileRef tile;
    std::string text;  // title, version or message
    float fraction = 0;
    std::vector<NoteLine> lines;
    std::uint64_t request = 0;  // of a release-notes event
  };

  // False: a replaced catalog's `shown` is dropped uncompleted, as a window
  // that is gone drops its message.
  bool complete_shown = true;

  void on_refreshing(bool refreshing) override;
  void on_catalog_replaced(const std::vector<AppRecord>& records, std::shared_ptr<OneShot::Sender> shown) override;
  void on_app_checked(FeedResultUpdate update) override;
  void on_download_only(DownloadOnlyUpdate update) override;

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

  void on_collecting_started(std::string message) override;
  void on_collecting_finished(std::string message) override;
  void on_message_expired(std::string message) override;

  // Copies of what was recorded so far.
  std::vector<bool> refreshing();
  std::vector<std::vector<std::string>> replaced();  // the ids of each replaced catalog
  std::vector<FeedResultUpdate> checked();
  std::vector<DownloadOnlyUpdate> download_only();
  std::vector<Event> release_notes();
  std::vector<Event> transfers();
  std::vector<Event> support_logs();

  // The latest check of `app_id`.
  std::optional<FeedResultUpdate> checked_of(const std::string& app_id);
  std::optional<DownloadOnlyUpdate> download_only_of(const std::string& app_id);
  // The last transfer event, or an empty one.
  Event last_transfer();

  // Forgets everything recorded so far.
  void clear();

 private:
  std::mutex mutex_;
  std::uint64_t last_request_ = 0;
  std::vector<bool> refreshing_;
  std::vector<std::vector<std::string>> replaced_;
  std::vector<FeedResultUpdate> checked_;
  std::vector<DownloadOnlyUpdate> download_only_;
  std::vector<Event> release_notes_;
  std::vector<Event> transfers_;
  std::vector<Event> support_logs_;
};

// A context's receivers, all of them `events`.
HubEvents recorded(const std::shared_ptr<RecordingEvents>& events);

}  // namespace hub::test
