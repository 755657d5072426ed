#include "runtime/http_client.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/build_config.h"
#include "runtime/curl_library.h"
#include "runtime/descriptors.h"
#include "runtime/logging.h"
#include "runtime/quitting.h"

namespace hub {
namespace {

constexpr size_t max_error_body = 1 << 20;

// A body streamed to a file is read in pieces this large (libcurl's own are
// 16 KiB): a download of a GiB then costs some 2,000 reads, not 65,000.
constexpr long streamed_read_size = 512L << 10;

// How many transfers run at once; the others wait in line. Each holds at
// most four descriptors (its connection; while its name is looked up, the
// resolver's pair and the system resolver's socket), so together they take
// at most half of what the process may open, leaving the rest to the
// program. Never more than 256, as browsers hold, whatever the limit: each
// lookup is also a thread.
size_t transfer_budget(std::uint64_t descriptor_limit) {
  return static_cast<size_t>(std::clamp<std::uint64_t>(descriptor_limit / 8, 1, 256));
}

const char* status_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

struct Transfer {
  const CurlApi* curl = nullptr;  // set with `easy`, on the client thread
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  HttpOptions options;
  HttpResponse response;
  bool head_done = false;
  bool aborted_by_caller = false;
  bool too_large = false;
  // The header block being read (one per response, redirects included).
  struct Block {
    long status = 0;
    std::optional<std::uint64_t> length;
    bool location = false;
  } block;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  std::function<void(Result<HttpResponse>)> done;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    if (easy) curl->easy_cleanup(easy);
    if (headers) curl->slist_free_all(headers);
  }

  void read_head() {
    if (head_done) return;
    head_done = true;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    if (curl->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      response.content_length = static_cast<std::uint64_t>(length);
    char* effective = nullptr;
    if (curl->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
    char* type = nullptr;
    if (curl->easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    // A collected body of stated length is read into one allocation.
    if (!options.on_chunk && response.content_length && *response.content_length <= options.max_body)
      response.body.reserve(static_cast<size_t>(*response.content_length));
    if (options.on_head) {
      HttpResponseHead head{response.status, response.content_length, response.url};
      if (!options.on_head(head)) aborted_by_caller = true;
    }
  }
};

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_data = std::chrono::steady_clock::now();
  t->read_head();
  if (t->aborted_by_caller) return 0;
  if (t->options.abort_on_quit && quitting()) {
    t->aborted_by_caller = true;
    return 0;
  }
  std::string_view chunk(data, n);
  // Only an error status's page is collected: any other status's body is
  // the caller's whole (a 300 without Location is still the file asked for).
  if (t->options.on_chunk && !is_error_status(t->response.status)) {
    if (!t->options.on_chunk(chunk)) {
      t->aborted_by_caller = true;
      return 0;
    }
    return n;
  }
  if (t->options.on_chunk && t->response.body.size() + n > max_error_body) return n;  // error page: keep the start
  if (!t->options.on_chunk && t->response.body.size() + n > t->options.max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(chunk);
  return n;
}

bool header_named(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && ascii_iequals(line.substr(0, name.size()), name);
}

std::string_view header_value(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Refuses a collected body whose stated length is over the limit before any
// of it is read. Redirects that will be followed carry no body of interest.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& b = t->block;
  if (line.starts_with("HTTP/")) {
    b = Transfer::Block{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), b.status);
    }
  } else if (line.empty()) {
    const bool followed = b.status >= 300 && b.status < 400 && b.location;
    if (!t->options.on_chunk && b.status >= 200 && !followed && b.length && *b.length > t->options.max_body) {
      t->too_large = true;
      return 0;
    }
  } else if (header_named(line, "content-length")) {
    const std::string_view v = header_value(line);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (ec == std::errc() && end == v.data() + v.size()) b.length = length;
  } else if (header_named(line, "location")) {
    b.location = true;
  }
  return n;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  // Set by the client thread once libcurl is loaded; read under `mutex` by
  // the threads that make requests.
  const CurlApi* curl = nullptr;
  CURLM* multi = nullptr;
  std::mutex mutex;
  // Wakes the client thread while there is no `multi` to wake.
  std::condition_variable arrived;
  std::deque<std::unique_ptr<Transfer>> incoming;
  // Client thread only: the requests waiting for a place among `running`,
  // oldest first, and how many places there are.
  std::deque<std::unique_ptr<Transfer>> waiting;
  size_t budget = 1;
  std::vector<std::unique_ptr<Transfer>> running;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Wakes the thread's poll when the quit begins.
  std::unique_ptr<QuitWake> quit_wake;

  ~Impl() {
    quit_wake.reset();
    {
      std::lock_guard lock(mutex);
      stop = true;
      if (multi) curl->multi_wakeup(multi);
      arrived.notify_all();
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
      else thread.join();
    }
    for (auto& t : running) curl->multi_remove_handle(multi, t->easy);
    running.clear();
    waiting.clear();
    incoming.clear();
    if (multi) curl->multi_cleanup(multi);
  }

  void configure(Transfer& t) {
    CURL* e = t.easy;
    curl->easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl->easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    t.headers = curl->slist_append(nullptr, "Accept: */*");
    curl->easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl->easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_age.count()));
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) curl->easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (t.options.timeout) curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.options.timeout->count()));
    if (t.options.on_chunk) curl->easy_setopt(e, CURLOPT_BUFFERSIZE, streamed_read_size);
    curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
    curl->easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
    curl->easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl->easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl->easy_setopt(e, CURLOPT_PRIVATE, &t);
  }

  // Ends transfers whose body has not moved for their stall limit, and says
  // how long the thread may sleep before the next stall falls due: without
  // transfers it sleeps until a request or the stop wakes it, so an idle
  // program's client never wakes on its own.
  int abort_stalled() {
    auto now = std::chrono::steady_clock::now();
    std::vector<Transfer*> stalled;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& t : running) {
      if (!t->options.stall_timeout) continue;
      const auto due = t->last_data + *t->options.stall_timeout;
      if (now >= due) stalled.push_back(t.get());
      else next = std::min(next, due);
    }
    // The quit ends transfers that write files; it wakes this thread (quit_wake).
    std::vector<Transfer*> quit;
    for (auto& t : running)
      if (t->options.abort_on_quit && quitting() && std::find(stalled.begin(), stalled.end(), t.get()) == stalled.end())
        quit.push_back(t.get());
    for (Transfer* t : quit) {
      t->aborted_by_caller = true;
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
    // Those still in line end as well, without their turn.
    if (!waiting.empty() && quitting()) {
      std::deque<std::unique_ptr<Transfer>> kept, ended;
      for (auto& t : waiting) (t->options.abort_on_quit ? ended : kept).push_back(std::move(t));
      waiting = std::move(kept);
      for (auto& t : ended) t->done(make_error("request aborted"));
    }
    for (Transfer* t : stalled) {
      auto secs = t->options.stall_timeout->count();
      snprintf(t->errbuf, sizeof t->errbuf, "no data received for %lld s", static_cast<long long>(secs));
      finish(t, CURLE_OPERATION_TIMEDOUT, true);
    }
    if (next == std::chrono::steady_clock::time_point::max()) return std::numeric_limits<int>::max();
    // Rounded up, so the check after the sleep finds the stall due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 1, std::numeric_limits<int>::max()));
  }

  void finish(Transfer* t, CURLcode code, bool stalled = false) {
    curl->multi_remove_handle(multi, t->easy);
    std::unique_ptr<Transfer> owned;
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->get() == t) {
        owned = std::move(*it);
        running.erase(it);
        break;
      }
    }
    if (!owned) return;
    if (code == CURLE_OK) {
      owned->read_head();
      owned->done(std::move(owned->response));
      return;
    }
    std::string detail = owned->errbuf[0] ? owned->errbuf : curl->easy_strerror(code);
    std::string message;
    if (owned->too_large)
      message = fmt::format("response too large for url ({}): more than {} bytes", owned->url, owned->options.max_body);
    else if (owned->aborted_by_caller) message = "request aborted";
    else if (stalled)
      message = fmt::format("error sending request for url ({}): operation timed out ({})", owned->url, detail);
    else if (code == CURLE_OPERATION_TIMEDOUT)
      message = fmt::format("error sending request for url ({}): operation timed out", owned->url);
    else if (owned->head_done) message = fmt::format("error decoding response body: {}", detail);
    else message = fmt::format("error sending request for url ({}): {}", owned->url, detail);
    owned->done(make_error(std::move(message)));
  }

  // The requests that came in since the last look, taken out of `incoming`;
  // empty once the client stops.
  std::deque<std::unique_ptr<Transfer>> take_incoming(bool wait) {
    std::unique_lock lock(mutex);
    if (wait) arrived.wait(lock, [&] { return stop || !incoming.empty(); });
    if (stop) return {};
    return std::exchange(incoming, {});
  }

  // libcurl is loaded here, on the client thread, for the first request:
  // not on the thread that made the client (the window's, on its way to the
  // first frame), and not in a program that makes none. Requests made
  // meanwhile wait in `incoming`.
  void run() {
    auto first = take_incoming(true);
    if (first.empty()) return;
    const Result<const CurlApi*>& library = curl_library();
    CURLM* made = library.ok() ? library.value()->multi_init() : nullptr;
    if (!made) {
      fail_requests(std::move(first),
                    library.ok() ? std::string("http client: cannot create a transfer handle") : library.error());
      return;
    }
    {
      std::lock_guard lock(mutex);
      curl = library.value();
      multi = made;
    }
    // The soft limit is read here, after the program's start has raised it.
    budget = transfer_budget(descriptor_limit());
    // Idle connections kept for reuse count against the budget as well.
    curl->multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(budget));
    for (auto& t : first) wait_in_line(std::move(t));
    while (!stop) {
      for (auto& t : take_incoming(false)) wait_in_line(std::move(t));
      start_waiting();
      int still = 0;
      curl->multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* msg = curl->multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        finish(t, msg->data.result);
      }
      const int wait_ms = abort_stalled();
      if (stop) break;
      // Places freed above are taken before the wait, which a new transfer cuts short.
      start_waiting();
      // curl shortens the wait to its own next timer while transfers run.
      curl->multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  void wait_in_line(std::unique_ptr<Transfer> t) { waiting.push_back(std::move(t)); }

  void start_waiting() {
    while (running.size() < budget && !waiting.empty()) {
      std::unique_ptr<Transfer> t = std::move(waiting.front());
      waiting.pop_front();
      add(std::move(t));
    }
  }

  void add(std::unique_ptr<Transfer> t) {
    t->curl = curl;
    t->last_data = std::chrono::steady_clock::now();  // its stall limit counts from its start
    t->easy = curl->easy_init();
    if (!t->easy) {
      t->done(make_error(fmt::format("error sending request for url ({}): cannot create a transfer", t->url)));
      return;
    }
    configure(*t);
    if (const CURLMcode rc = curl->multi_add_handle(multi, t->easy); rc != CURLM_OK) {
      t->done(make_error(fmt::format("error sending request for url ({}): {}", t->url, curl->multi_strerror(rc))));
      return;
    }
    if (t->options.on_start) t->options.on_start();
    running.push_back(std::move(t));
  }

  // Without libcurl every request fails with the reason, until the client stops.
  void fail_requests(std::deque<std::unique_ptr<Transfer>> failed, const std::string& reason) {
    while (!failed.empty()) {
      for (auto& t : failed) t->done(make_error(reason));
      failed = take_incoming(true);
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

HttpClientSettings HttpClient::default_settings() {
  HttpClientSettings s;
  s.user_agent = fmt::format("VantrelHub/{}", config::version);
  return s;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->quit_wake = std::make_unique<QuitWake>([raw = impl.get()] {
    std::lock_guard lock(raw->mutex);
    if (raw->multi) raw->curl->multi_wakeup(raw->multi);
  });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

void HttpClient::start_get(std::string url, HttpOptions options, std::function<void(Result<HttpResponse>)> done) {
  auto t = std::make_unique<Transfer>();
  t->url = std::move(url);
  t->options = std::move(options);
  t->done = std::move(done);
  std::unique_lock lock(impl_->mutex);
  // The client thread starts with the first request: a program on its way
  // to its first frame, or one that makes none, does without it.
  if (!impl_->thread.joinable() && !impl_->stop) {
    Impl* raw = impl_.get();
    try {
      raw->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "hub-http");
        run_guarded("http client", [raw] { raw->run(); });
      });
    } catch (const std::system_error& e) {
      lock.unlock();
      t->done(make_error(fmt::format("http client: {}", e.what())));
      return;
    }
  }
  impl_->incoming.push_back(std::move(t));
  if (impl_->multi) impl_->curl->multi_wakeup(impl_->multi);
  else impl_->arrived.notify_one();
}

Task<Result<HttpResponse>> HttpClient::get(std::string url, HttpOptions options) {
  // Not a coroutine: the arguments travel through the initiation (see the
  // note on GCC 12 in runtime/runtime.h).
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      [self = shared_from_this()](auto handler, std::string u, HttpOptions o) {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        self->start_get(std::move(u), std::move(o), [ex, shared](Result<HttpResponse> r) mutable {
          asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(url), std::move(options));
}

std::string http_status_error(long status, const std::string& url) {
  const char* kind = status < 500 ? "client" : "server";
  const char* reason = status_reason(status);
  std::string code = reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
  return fmt::format("HTTP status {} error ({}) for url ({})", kind, code, url);
}

Task<Result<std::string>> fetch_body(HttpClientHandle client, std::string url, HttpOptions options) {
  auto request = client->get(std::move(url), std::move(options));
  auto response = co_await std::move(request);
  if (!response.ok()) co_return make_error(response.error());
  if (is_error_status(response->status)) co_return make_error(http_status_error(response->status, response->url));
  co_return std::move(response->body);
}

Task<Result<std::string>> fetch_text(HttpClientHandle client, std::string url, HttpOptions options) {
  auto fetch = fetch_body(std::move(client), std::move(url), std::move(options));
  auto body = co_await std::move(fetch);
  if (!body.ok()) co_return body;
  co_return utf8_lossy(std::move(body.value()));
}

}  // namespace hub
