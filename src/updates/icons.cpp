#include "updates/icons.h"

#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "base/paths.h"
#include "runtime/runtime.h"
#include "updates/builtin_icons.h"
#include "updates/icon_cache.h"
#include "updates/icon_scaling.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

Task<Result<void>> write_icon(RuntimeHandle runtime, fs::path path, std::string bytes) {
  // Named first: see the note on GCC 12 in runtime/runtime.h.
  auto job = [path = std::move(path), bytes = std::move(bytes)] { return write_file_atomically(path, bytes); };
  auto written = co_await run_blocking(*runtime, std::move(job));
  co_return written;
}

}  // namespace

Task<Result<fs::path>> fetch_icon(RuntimeHandle runtime, HttpClientHandle client, AppRecord record) {
  auto dir = icon_cache_dir();
  if (!dir) co_return make_error("no icon cache folder");
  // The id is joined into file names: one that is not a plain name gets no
  // file, and the tile keeps the built-in image it was given.
  if (!is_plain_component(record.id)) co_return make_error("the application id is not a plain file name");

  // Each way that fails tells why; the last one's reason is kept.
  std::string why = "no icon data and no icon URL";
  if (record.icon_data) {
    fs::path path = icon_cache_file(*dir, record.id, *record.icon_data);
    if (icon_cached(path)) co_return path;
    auto decoded = decode_base64_strict(*record.icon_data);
    if (!decoded.ok()) {
      why = "icon data: " + decoded.error();
    } else if (decoded->empty()) {
      why = "icon data is empty";
    } else {
      const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
      auto write = write_icon(runtime, path, normalize_icon(bytes));
      auto written = co_await std::move(write);
      if (written.ok()) co_return path;
      why = "cannot write icon: " + written.error();
    }
  }

  if (record.icon_src) {
    fs::path path = icon_cache_file(*dir, record.id, *record.icon_src);
    if (icon_cached(path)) co_return path;
    HttpOptions options;
    // No overall limit for icons, but a server that stops sending is given up.
    options.stall_timeout = std::chrono::seconds(60);
    options.max_body = icon_body_limit;
    auto fetch = fetch_body(client, *record.icon_src, std::move(options));
    auto body = co_await std::move(fetch);
    if (!body.ok()) {
      why = "icon download: " + body.error();
    } else if (body->empty()) {
      why = "icon download is empty";
    } else {
      auto write = write_icon(runtime, path, normalize_icon(*body));
      auto written = co_await std::move(write);
      if (written.ok()) co_return path;
      why = "cannot write icon: " + written.error();
    }
  }

  if (auto builtin = builtin_icon(record.id)) co_return *builtin;
  co_return make_error(why);
}

}  // namespace hub
