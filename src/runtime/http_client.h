#pragma once
// The one HTTP client the program shares. Transfers run on the client's own
// thread (a libcurl multi loop), so no task worker ever waits on the network;
// a request is awaited as a task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/runtime.h"

namespace hub {

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string url;
  std::string content_type;
  std::string body;  // empty when the body went to `on_chunk`
  bool success() const { return status >= 200 && status < 300; }
};

struct HttpOptions {
  // Overall limit for the whole request; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Abort when no byte of the body arrives for this long (for transfers
  // without an overall limit, so a stalled server cannot hang a task).
  std::optional<std::chrono::seconds> stall_timeout;
  // Called once, on the client thread, when the final response's headers are
  // in; returning false aborts the transfer.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called on the client thread for each chunk of a 2xx body, which is then
  // not collected; returning false aborts the transfer. Other statuses still
  // collect their body.
  std::function<bool(std::string_view)> on_chunk;
};

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  long max_redirects = 10;
  std::chrono::seconds idle_connection_age{90};
  // CA file to trust instead of the system's roots (tests with their own CA); empty: the system's.
  std::string ca_file;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
  // The program's settings: user agent "VantrelHub/<version>", 10 s connect, 10 redirects.
  static HttpClientSettings default_settings();
  ~HttpClient();

  // GET `url`. Only http and https are fetched; redirects are followed.
  Task<Result<HttpResponse>> get(std::string url, HttpOptions options = {});

  // Same, for callers outside a task: `done` runs on the client thread.
  void start_get(std::string url, HttpOptions options, std::function<void(Result<HttpResponse>)> done);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

}  // namespace hub
