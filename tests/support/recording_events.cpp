/*
 * Records every event that the catalog, release-notes, install and support-log tasks deliver. Each
 * kind is appended to its own list under one mutex, so the tasks' threads can report while a test
 * reads. Readers return copies taken under the lock, and checked_of and download_only_of search
 * from the newest entry. clear empties the lists but keeps the release-notes request counter.
 * recorded() registers the one object as all four receivers of a HubEvents.
 */
#include "recording_events.h"

namespace hub::test {

void RecordingEvents::on_refreshing(bool refreshing) {
  std::lock_guard lock(mutex_);
  refreshing_.push_back(refreshing);
}

void RecordingEvents::on_catalog_replaced(const std::vector<AppRecord>& records,
                                          std::shared_ptr<OneShot::Sender> shown) {
  // Only the ids are kept, and they are gathered before the lock is taken.
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  {
    std::lock_guard lock(mutex_);
    replaced_.push_back(std::move(ids));
  }
  // shown is completed after the lock is released, so code woken by it can read the recorder at
  // once; with complete_shown false it is dropped uncompleted.
  if (complete_shown) shown->complete();
}

void RecordingEvents::on_app_checked(FeedResultUpdate update) {
  std::lock_guard lock(mutex_);
  checked_.push_back(std::move(update));
}

void RecordingEvents::on_download_only(DownloadOnlyUpdate update) {
  std::lock_guard lock(mutex_);
  download_only_.push_back(std::move(update));
}

std::uint64_t RecordingEvents::on_loading(std::string title) {
  std::lock_guard lock(mutex_);
  // Request numbers start at 1 and rise by one per loading event. The returned number is what a
  // later on_loaded carries, so tests can pair the two; clear() does not reset the counter.
  release_notes_.push_back({"loading", {}, std::move(title), 0, {}, ++last_request_});
  return last_request_;
}

void RecordingEvents::on_loaded(std::uint64_t request, std::string title, std::vector<NoteLine> lines) {
  std::lock_guard lock(mutex_);
  // The request is stored as given, so an outdated one shows up as a loaded event whose number
  // differs from the latest loading.
  release_notes_.push_back({"loaded", {}, std::move(title), 0, std::move(lines), request});
}

void RecordingEvents::on_closed() {
  std::lock_guard lock(mutex_);
  // A closed event carries request 0.
  release_notes_.push_back({"closed", {}, {}, 0, {}});
}

void RecordingEvents::on_started(TileRef tile) {
  std::lock_guard lock(mutex_);
  // All transfer kinds share one list in arrival order; fields a kind does not use keep their
  // defaults.
  transfers_.push_back({"started", std::move(tile), {}, 0, {}});
}

void RecordingEvents::on_install_progress(TileRef tile, float fraction) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"install_progress", std::move(tile), {}, fraction, {}});
}

void RecordingEvents::on_installed(TileRef tile, std::string version) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"installed", std::move(tile), std::move(version), 0, {}});
}

void RecordingEvents::on_install_failed(TileRef tile, std::string message) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"install_failed", std::move(tile), std::move(message), 0, {}});
}

void RecordingEvents::on_download_progress(TileRef tile, float fraction) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"download_progress", std::move(tile), {}, fraction, {}});
}

void RecordingEvents::on_downloaded(TileRef tile) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"downloaded", std::move(tile), {}, 0, {}});
}

void RecordingEvents::on_download_failed(TileRef tile, std::string message) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({"download_failed", std::move(tile), std::move(message), 0, {}});
}

void RecordingEvents::on_collecting_started(std::string message) {
  std::lock_guard lock(mutex_);
  // Support-log events keep only their message, in text.
  support_logs_.push_back({"collecting_started", {}, std::move(message), 0, {}});
}

void RecordingEvents::on_collecting_finished(std::string message) {
  std::lock_guard lock(mutex_);
  support_logs_.push_back({"collecting_finished", {}, std::move(message), 0, {}});
}

void RecordingEvents::on_message_expired(std::string message) {
  std::lock_guard lock(mutex_);
  support_logs_.push_back({"message_expired", {}, std::move(message), 0, {}});
}

std::vector<bool> RecordingEvents::refreshing() {
  std::lock_guard lock(mutex_);
  // Returned by value, so later events do not change the caller's copy.
  return refreshing_;
}

std::vector<std::vector<std::string>> RecordingEvents::replaced() {
  std::lock_guard lock(mutex_);
  return replaced_;
}

std::vector<FeedResultUpdate> RecordingEvents::checked() {
  std::lock_guard lock(mutex_);
  return checked_;
}

std::vector<DownloadOnlyUpdate> RecordingEvents::download_only() {
  std::lock_guard lock(mutex_);
  return download_only_;
}

std::vector<RecordingEvents::Event> RecordingEvents::release_notes() {
  std::lock_guard lock(mutex_);
  return release_notes_;
}

std::vector<RecordingEvents::Event> RecordingEvents::transfers() {
  std::lock_guard lock(mutex_);
  return transfers_;
}

std::optional<FeedResultUpdate> RecordingEvents::checked_of(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  for (auto it = checked_.rbegin(); it != checked_.rend(); ++it)
    if (it->tile.app_id == app_id) return *it;
  return std::nullopt;
}

std::optional<DownloadOnlyUpdate> RecordingEvents::download_only_of(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  for (auto it = download_only_.rbegin(); it != download_only_.rend(); ++it)
    if (it->tile.app_id == app_id) return *it;
  return std::nullopt;
}

std::vector<RecordingEvents::Event> RecordingEvents::support_logs() {
  std::lock_guard lock(mutex_);
  return support_logs_;
}

RecordingEvents::Event RecordingEvents::last_transfer() {
  std::lock_guard lock(mutex_);
  // An empty list gives a default Event whose what is empty.
  return transfers_.empty() ? Event{} : transfers_.back();
}

void RecordingEvents::clear() {
  std::lock_guard lock(mutex_);
  refreshing_.clear();
  replaced_.clear();
  checked_.clear();
  download_only_.clear();
  release_notes_.clear();
  transfers_.clear();
  support_logs_.clear();
}

HubEvents recorded(const std::shared_ptr<RecordingEvents>& events) {
  HubEvents all;
  // The same shared object fills each receiver slot, so all events land in one recorder.
  all.set<CatalogEvents>(events).set<ReleaseNotesEvents>(events).set<InstallEvents>(events).set<SupportLogEvents>(
      events);
  return all;
}

}  // namespace hub::test
