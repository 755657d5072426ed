#pragma once
// The one HTTP client the program shares. Transfers run on the client's own
// thread (a libcurl multi loop), so no task worker ever waits on the network;
// a request is awaited as a task. That thread starts with the first request
// and loads libcurl for it (runtime/curl_library.h); without it every
// request fails. At most a budget of transfers, drawn from the descriptor
// limit (runtime/descriptors.h), run at once; later requests wait in line,
// in the order made, and their time limits count from their start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"

namespace hub {

// The largest body each kind of request collects; past it the request
// fails with "response too large". Far above what the maker publishes, far
// below what would strain the machine.
inline constexpr std::uint64_t manifest_body_limit = 8u << 20;
inline constexpr std::uint64_t feed_body_limit = 8u << 20;
inline constexpr std::uint64_t announcement_body_limit = 8u << 20;
inline constexpr std::uint64_t release_notes_body_limit = 32u << 20;  // long pages of 10 MB still load
inline constexpr std::uint64_t icon_body_limit = 8u << 20;

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects
};

// A status the program treats as a failed request: 400 to 599. Other statuses
// (a redirect left unfollowed, say) still carry a body that is read.
inline bool is_error_status(long status) { return status >= 400 && status <= 599; }
// The client's text for an error status: "HTTP status client error (404 Not
// Found) for url (...)".
std::string http_status_error(long status, const std::string& url);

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
  // Called once, on the client thread, when the request leaves the line and
  // its transfer starts (where its time limit counts from).
  std::function<void()> on_start;
  // Called once, on the client thread, when the final response's headers are
  // in; returning false aborts the transfer.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called on the client thread for each chunk of a body whose status is not
  // an error (400 to 599), which is then not collected; returning false
  // aborts the transfer. An error status still collects its page.
  std::function<bool(std::string_view)> on_chunk;
  // Largest body collected into the response; a longer one, or one whose
  // stated length is longer, ends the transfer at once as "response too
  // large". Bodies streamed to `on_chunk` are not limited.
  std::uint64_t max_body = 1u << 20;
  // A transfer that writes a file: aborted ("request aborted") as soon as the
  // program's quit begins (runtime/quitting.h), which wakes the client.
  bool abort_on_quit = false;

  // A request with an overall limit and a body limit, nothing else.
  static HttpOptions limited(std::chrono::milliseconds timeout, std::uint64_t max_body) {
    HttpOptions options;
    options.timeout = timeout;
    options.max_body = max_body;
    return options;
  }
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

// A GET whose whole body is wanted: a failed request, or an error status
// (worded by http_status_error with the final url), is the error.
Task<Result<std::string>> fetch_body(HttpClientHandle client, std::string url, HttpOptions options);
// The same, the body as UTF-8 text (malformed sequences become U+FFFD).
Task<Result<std::string>> fetch_text(HttpClientHandle client, std::string url, HttpOptions options);

}  // namespace hub
