#include "installer/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/paths.h"
#include "platform/staging.h"
#include "runtime/quitting.h"

namespace fs = std::filesystem;

namespace hub {

std::string download_file_name(const std::string& url) {
  auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (name.empty()) name = "download.bin";
  auto cut = name.find_first_of("?#");
  if (cut != std::string::npos) name.resize(cut);
  return name;
}

fs::path release_download_path(const fs::path& folder, const std::string& url) {
  return folder / download_file_name(url);
}

fs::path downloads_dir() {
  if (auto home = home_dir()) return *home / "Downloads";
  return system_temp_dir();
}

fs::path downloads_path(const std::string& url) { return downloads_dir() / download_file_name(url); }

float download_fraction(std::uint64_t received, std::uint64_t total) {
  float f = static_cast<float>(received) / static_cast<float>(total);
  return f > 1.0f ? 1.0f : f;
}

namespace {

// State shared with the HTTP client's thread for one transfer.
struct Sink {
  DownloadVariant variant;
  fs::path destination;
  fs::path writing;  // where the bytes go: the destination or a temporary name beside it
  int fd = -1;
  bool created = false;
  std::string create_error;
  std::string write_error;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  ProgressReport report;
  std::shared_ptr<DownloadObserver> observer;

  ~Sink() {
    if (fd >= 0) ::close(fd);
  }

  std::string creation_text(const std::string& why) const {
    if (variant == DownloadVariant::Release) return fmt::format("cannot create temp file: {}", why);
    return fmt::format("cannot create file: {}", why);
  }

  // Opens the file without following a link. In the private staging folder
  // the release file is replaced in place by a new file (an earlier run's
  // file may still be read by its own check or unpacking, and must not
  // change under it); in Downloads the bytes go to a fresh hidden name that
  // only this run can have made, and replace the old file only once complete.
  bool create() {
    if (quitting()) {  // nothing new is made once the quit has begun
      create_error = creation_text(quitting_text);
      return false;
    }
    if (variant == DownloadVariant::Release) {
      auto dir = checked_staging_dir();
      if (!dir.ok()) {
        create_error = creation_text(dir.error());
        return false;
      }
      if (destination.parent_path() != dir.value() && ::mkdir(destination.parent_path().c_str(), 0700) != 0 &&
          errno != EEXIST) {
        create_error = creation_text(std::strerror(errno));
        return false;
      }
      writing = destination;
      // Another run may put a file of the same name back in between.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlink(writing.c_str()) != 0 && errno != ENOENT) break;
        fd = ::open(writing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
      }
    } else {
      if (destination.filename().empty()) {
        create_error = creation_text(std::strerror(EISDIR));
        return false;
      }
      std::error_code ec;
      fs::create_directories(destination.parent_path(), ec);
      writing = partial_path(destination);
      ::unlink(writing.c_str());
      fd = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
      create_error = creation_text(std::strerror(errno));
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      create_error = creation_text("not a regular file of this user");
      ::close(fd);
      fd = -1;
      return false;
    }
    created = true;
    received = 0;
    if (observer) observer->on_file(fd);
    if (report) report(0.0f);
    return true;
  }

  bool write(std::string_view chunk) {
    if (!write_all(fd, chunk)) {
      write_error = fmt::format("write failed: {}", std::strerror(errno));
      return false;
    }
    received += chunk.size();
    if (observer) observer->on_written(received);
    if (total && *total != 0 && report) report(download_fraction(received, *total));
    return true;
  }
};

}  // namespace

Task<Result<fs::path>> download_with_progress(HttpClientHandle client, std::string url, DownloadVariant variant,
                                              ProgressReport report, std::shared_ptr<DownloadObserver> observer,
                                              fs::path release_folder) {
  auto sink = std::make_shared<Sink>();
  sink->variant = variant;
  sink->report = std::move(report);
  sink->observer = std::move(observer);
  if (release_folder.empty()) release_folder = staging_dir();
  sink->destination =
      variant == DownloadVariant::Release ? release_download_path(release_folder, url) : downloads_path(url);

  HttpOptions options;
  // No overall limit: a large release takes as long as it needs, but a
  // transfer that stops delivering bytes is given up after a minute.
  options.stall_timeout = std::chrono::seconds(60);
  options.abort_on_quit = true;
  options.on_head = [sink](const HttpResponseHead& head) {
    if (is_error_status(head.status)) return true;  // the status becomes the error
    sink->total = head.content_length;
    return sink->create();
  };
  options.on_chunk = [sink](std::string_view chunk) { return sink->write(chunk); };

  auto response = co_await client->get(url, std::move(options));

  auto give_up = [&](std::string message) -> Result<fs::path> {
    if (sink->fd >= 0) {
      ::close(sink->fd);
      sink->fd = -1;
    }
    // A partial plug-in download sits under its temporary name; the copy the
    // user already had stays untouched.
    if (sink->created && variant == DownloadVariant::PlugIn) ::unlink(sink->writing.c_str());
    // A release cut short by the quit goes too: no run will use it.
    if (sink->created && variant == DownloadVariant::Release && quitting()) ::unlink(sink->writing.c_str());
    return make_error(std::move(message));
  };

  if (!sink->create_error.empty()) co_return give_up(sink->create_error);
  if (!sink->write_error.empty()) co_return give_up(sink->write_error);
  if (!response.ok()) {
    if (!sink->created) co_return give_up(fmt::format("download failed: {}", response.error()));
    co_return give_up(fmt::format("download interrupted: {}", response.error()));
  }
  if (is_error_status(response->status))
    co_return give_up(fmt::format("download failed: {}", http_status_error(response->status, url)));
  if (!sink->created && !sink->create()) co_return give_up(sink->create_error);

  int fd = sink->fd;
  sink->fd = -1;
  if (::close(fd) != 0) co_return give_up(fmt::format("flush failed: {}", std::strerror(errno)));
  if (variant == DownloadVariant::PlugIn && ::rename(sink->writing.c_str(), sink->destination.c_str()) != 0) {
    int e = errno;
    ::unlink(sink->writing.c_str());
    co_return make_error(sink->creation_text(std::strerror(e)));
  }
  if (sink->report) sink->report(1.0f);
  co_return sink->destination;
}

}  // namespace hub
