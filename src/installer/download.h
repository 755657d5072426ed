#pragma once
// Downloading one file over HTTP to disk, chunk by chunk, with progress.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

enum class DownloadVariant {
  Release,  // into the staging folder, for the installer
  PlugIn,   // into ~/Downloads, for the user
};

// Receives fractions from 0 to 1; runs on the HTTP client's thread and must
// not block.
using ProgressReport = std::function<void(float)>;

// The file name of a URL: the text after its last "/" (query included),
// "download.bin" when that is empty, cut at the first "?" or "#".
std::string download_file_name(const std::string& url);

// Where a release download goes: `folder`, a run's own folder in the staging
// folder (unique_temp_path("dl")), joined with download_file_name.
std::filesystem::path release_download_path(const std::filesystem::path& folder, const std::string& url);

// ~/Downloads, else the temporary folder.
std::filesystem::path downloads_dir();

// downloads_dir() joined with download_file_name.
std::filesystem::path downloads_path(const std::string& url);

// The fraction `received` / `total` as 32-bit floats, capped at 1.
float download_fraction(std::uint64_t received, std::uint64_t total);

// Told on the HTTP client's thread how a release download reaches its file,
// so its bytes can be checked while they arrive. Must not block.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  // A body starts in the fresh file open as `fd` (readable; valid only
  // during the call): whatever came before it no longer counts.
  virtual void on_file(int fd) = 0;
  // The first `end` bytes of the body are in the file.
  virtual void on_written(std::uint64_t end) = 0;
};

// Fetches `url` to the variant's destination and returns its path. The
// destination is replaced only by a complete file in the plug-in variant; a
// release download is written in place into `release_folder` (made private
// inside the staging folder when missing; the staging folder itself when
// empty), each time into a fresh file that no earlier download still writes
// to. A run's own folder keeps another run's download of the same release
// from ever sharing its file.
Task<Result<std::filesystem::path>> download_with_progress(HttpClientHandle client, std::string url,
                                                           DownloadVariant variant, ProgressReport report,
                                                           std::shared_ptr<DownloadObserver> observer = nullptr,
                                                           std::filesystem::path release_folder = {});

}  // namespace hub
