#include "crash/crash_report.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <vector>

#include "config/build_config.h"
#include "base/paths.h"
#include "base/text.h"

namespace hub::crash {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t max_breadcrumbs = 100;
constexpr size_t max_queued = 100;
constexpr int send_tries = 2;
constexpr auto flush_limit = std::chrono::seconds(2);
constexpr int max_frames = 128;
constexpr size_t max_pending_files = 20;

// ---- small helpers ---------------------------------------------------------

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string new_event_id() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    auto seed = std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid();
    for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Text from outside the program (log messages, symbol names) may hold any
// bytes; the service wants UTF-8.
std::string clean(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string r(out);
  std::free(out);
  return r;
}

const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warning";
    case log::Level::Info: return "info";
    default: return "debug";
  }
}

json os_and_device_context() {
  json contexts = json::object();
  utsname u{};
  if (uname(&u) == 0) {
    contexts["os"] = {{"type", "os"},
                      {"name", clean(u.sysname)},
                      {"version", clean(u.release)},
                      {"kernel_version", clean(u.version)}};
    contexts["device"] = {{"type", "device"}, {"arch", clean(u.machine)}};
  }
  return contexts;
}

// ---- loaded images ---------------------------------------------------------

std::string self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The service's debug id is the first 16 bytes of the GNU build id, read as
// a little-endian GUID.
std::string debug_id_from_build_id(const std::vector<unsigned char>& id) {
  unsigned char b[16] = {};
  std::memcpy(b, id.data(), std::min<size_t>(16, id.size()));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

int add_image(dl_phdr_info* info, size_t, void* data) {
  auto& images = *static_cast<json*>(data);
  std::uint64_t lo = UINT64_MAX, hi = 0;
  std::vector<unsigned char> build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<std::uint64_t>(lo, ph.p_vaddr);
      hi = std::max<std::uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && build_id.empty()) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        const char* desc = name + ((n->n_namesz + 3) & ~3u);
        if (desc + n->n_descsz > end) break;
        if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
          build_id.assign(desc, desc + n->n_descsz);
          break;
        }
        p = desc + ((n->n_descsz + 3) & ~3u);
      }
    }
  }
  if (lo == UINT64_MAX) return 0;
  std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    if (!images.empty()) return 0;  // the vDSO: no file
    path = self_exe();
  }
  json image = {{"type", "elf"},
                {"code_file", clean(path)},
                {"image_addr", hex(info->dlpi_addr + lo)},
                {"image_size", hi - lo}};
  if (!build_id.empty()) {
    std::string code_id;
    char two[3];
    for (unsigned char c : build_id) {
      std::snprintf(two, sizeof two, "%02x", c);
      code_id += two;
    }
    image["code_id"] = code_id;
    image["debug_id"] = debug_id_from_build_id(build_id);
  }
  images.push_back(std::move(image));
  return 0;
}

json loaded_images() {
  json images = json::array();
  dl_iterate_phdr(add_image, &images);
  return images;
}

// Images from a copy of /proc/<pid>/maps: each file's lowest mapping and span.
json images_from_maps(const std::string& maps) {
  struct Span {
    std::uint64_t lo = UINT64_MAX, hi = 0;
    size_t order = 0;
  };
  std::map<std::string, Span> spans;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(words >> range >> perms >> offset >> dev >> inode)) continue;
    std::getline(words, path);
    auto first = path.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    path = path.substr(first);
    if (path.empty() || path[0] != '/') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uint64_t lo = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    std::uint64_t hi = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    auto [it, fresh] = spans.try_emplace(path);
    if (fresh) it->second.order = spans.size();
    it->second.lo = std::min(it->second.lo, lo);
    it->second.hi = std::max(it->second.hi, hi);
  }
  std::vector<std::pair<std::string, Span>> ordered(spans.begin(), spans.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.lo < b.second.lo; });
  json images = json::array();
  for (const auto& [path, span] : ordered)
    images.push_back({{"type", "elf"},
                      {"code_file", clean(path)},
                      {"image_addr", hex(span.lo)},
                      {"image_size", span.hi - span.lo}});
  return images;
}

// ---- stack frames ----------------------------------------------------------

// One line of backtrace_symbols: "module(symbol+0x1f) [0x55d0c0de]".
json frame_from_symbol_line(const std::string& line) {
  json frame = json::object();
  auto open = line.rfind('[');
  auto close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return frame;
  frame["instruction_addr"] = line.substr(open + 1, close - open - 1);
  auto paren = line.find('(');
  std::string module = line.substr(0, paren == std::string::npos ? open : paren);
  while (!module.empty() && module.back() == ' ') module.pop_back();
  if (!module.empty()) frame["package"] = clean(module);
  if (paren != std::string::npos) {
    auto end = line.find_first_of("+)", paren);
    if (end != std::string::npos && end > paren + 1) frame["function"] = clean(demangle(line.substr(paren + 1, end - paren - 1)));
  }
  return frame;
}

// Innermost last, as the service expects.
json frames_in_service_order(json frames) {
  std::reverse(frames.begin(), frames.end());
  return frames;
}

json current_stack_frames(int skip) {
  void* addrs[max_frames];
  int n = backtrace(addrs, max_frames);
  json frames = json::array();
  for (int i = skip; i < n; ++i) {
    // Return addresses: one byte back lies inside the call (see above).
    addrs[i] = static_cast<char*>(addrs[i]) - 1;
    json frame = {{"instruction_addr", hex(reinterpret_cast<std::uintptr_t>(addrs[i]))}};
    Dl_info info{};
    if (dladdr(addrs[i], &info)) {
      if (info.dli_fname) frame["package"] = clean(info.dli_fname);
      if (info.dli_sname) frame["function"] = clean(demangle(info.dli_sname));
    }
    frames.push_back(std::move(frame));
  }
  return frames_in_service_order(std::move(frames));
}

// ---- the client ------------------------------------------------------------

struct Breadcrumb {
  double timestamp;
  std::string category;
  std::string message;
  log::Fields fields;
};

struct Job {
  std::optional<json> event;  // completed by the sending thread
  std::string body;  // a complete envelope, when there is no event
  std::optional<fs::path> file;  // removed once the tries are over
};

struct Client : std::enable_shared_from_this<Client> {
  Dsn dsn;
  std::string release;
  std::string environment;
  json contexts;
  std::string auth_header;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Breadcrumb> breadcrumbs;
  std::deque<Job> queue;
  bool busy = false;
  bool stopped = false;

  json breadcrumb_values() {
    json values = json::array();
    for (const auto& b : breadcrumbs) {
      json crumb = {{"timestamp", b.timestamp}, {"type", "default"}, {"category", b.category},
                    {"level", "info"}, {"message", b.message}};
      if (!b.fields.empty()) {
        json data = json::object();
        for (const auto& f : b.fields) data[f.key] = f.value;
        crumb["data"] = std::move(data);
      }
      values.push_back(std::move(crumb));
    }
    return values;
  }

  json base_event(double timestamp, const char* level) {
    json event = {{"event_id", new_event_id()}, {"timestamp", timestamp}, {"platform", "native"},
                  {"level", level}, {"release", release}, {"environment", environment},
                  {"contexts", contexts}};
    return event;
  }

  std::string envelope(const json& event) {
    json header = {{"event_id", event.value("event_id", new_event_id())}, {"sent_at", rfc3339_now()}};
    std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
    json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
  }

  bool enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      if (stopped || queue.size() >= max_queued) return false;  // dropped rather than waiting
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  void forward(const log::Event& e) {
    if (e.level == log::Level::Info) {
      Breadcrumb b{epoch_seconds(e.time), clean(e.target), clean(e.message), {}};
      for (const auto& f : e.fields) b.fields.push_back({clean(f.key), clean(f.value)});
      std::lock_guard lock(mutex);
      breadcrumbs.push_back(std::move(b));
      while (breadcrumbs.size() > max_breadcrumbs) breadcrumbs.pop_front();
      return;
    }
    if (e.level != log::Level::Warn && e.level != log::Level::Error) return;
    json event = base_event(epoch_seconds(e.time), level_name(e.level));
    event["logger"] = clean(e.target);
    event["logentry"] = {{"formatted", clean(e.message)}};
    if (!e.fields.empty()) {
      json extra = json::object();
      for (const auto& f : e.fields) extra[clean(f.key)] = clean(f.value);
      event["extra"] = std::move(extra);
    }
    {
      std::lock_guard lock(mutex);
      if (!breadcrumbs.empty()) event["breadcrumbs"] = {{"values", breadcrumb_values()}};
    }
    enqueue({std::move(event), {}, std::nullopt});
  }

  // For a failing thread, which may itself hold the lock: gives up after a
  // second instead of waiting for ever.
  bool try_enqueue(Job job) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::unique_lock lock(mutex, std::try_to_lock);
      if (lock.owns_lock()) {
        if (stopped || queue.size() >= max_queued) return false;
        queue.push_back(std::move(job));
        lock.unlock();
        wake.notify_one();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // True when everything queued has been handed to the service (or dropped
  // after its tries) within `limit`.
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, limit, [&] { return queue.empty() && !busy; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }

  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

  bool post(CURL* curl, const std::string& body) {
    curl_easy_reset(curl);
    std::string url = dsn.envelope_url();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth_header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ("vantrel-hub/" + release).c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return false;
    // A refusal (4xx) will not change on a second try; only server errors
    // are tried again.
    return status < 500;
  }

  void run() {
    CURL* curl = curl_easy_init();
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopped || !queue.empty(); });
      if (stopped) break;
      Job job = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      if (job.event) {
        (*job.event)["debug_meta"] = {{"images", loaded_images()}};
        job.body = envelope(*job.event);
      }
      for (int attempt = 0; curl && attempt < send_tries; ++attempt) {
        if (post(curl, job.body)) break;
        if (attempt + 1 < send_tries) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (job.file) {
        std::error_code ec;
        fs::remove(*job.file, ec);
      }
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
    lock.unlock();
    if (curl) curl_easy_cleanup(curl);
  }
};

std::shared_ptr<Client> g_client;  // set once by init, on the main thread

// ---- fatal errors ----------------------------------------------------------
// What the signal handler needs is prepared here, so that it only has to
// make async-signal-safe calls.

constexpr size_t path_capacity = 4096;
char g_crash_prefix[path_capacity];  // "<crash dir>/crash-"
char g_crash_header[1024];           // release and environment lines
std::atomic<bool> g_fatal_reported{false};
std::atomic<bool> g_in_signal{false};
std::terminate_handler g_previous_terminate = nullptr;
constexpr int fatal_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

size_t put(char* buf, size_t pos, size_t cap, const char* s) {
  while (*s && pos + 1 < cap) buf[pos++] = *s++;
  buf[pos] = 0;
  return pos;
}

size_t put_number(char* buf, size_t pos, size_t cap, unsigned long long v, int base) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v && n < 32);
  while (n > 0 && pos + 1 < cap) buf[pos++] = digits[--n];
  buf[pos] = 0;
  return pos;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

void write_number_line(int fd, const char* key, unsigned long long v, int base) {
  char line[96];
  size_t pos = put(line, 0, sizeof line, key);
  if (base == 16) pos = put(line, pos, sizeof line, "0x");
  pos = put_number(line, pos, sizeof line, v, base);
  pos = put(line, pos, sizeof line, "\n");
  write_all(fd, line, pos);
}

// Writes the report of a fatal signal for the next start to send: the
// network cannot be used safely from inside the handler.
__attribute__((noinline)) void write_signal_report(int sig, siginfo_t* info) {
  void* addrs[max_frames];
  int n = backtrace(addrs, max_frames);
  char path[path_capacity + 64];
  size_t pos = put(path, 0, sizeof path, g_crash_prefix);
  pos = put_number(path, pos, sizeof path, static_cast<unsigned long long>(time(nullptr)), 10);
  pos = put(path, pos, sizeof path, "-");
  pos = put_number(path, pos, sizeof path, static_cast<unsigned long long>(getpid()), 10);
  put(path, pos, sizeof path, ".crash");
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_str(fd, "vantrel-crash 1\n");
  write_str(fd, g_crash_header);
  write_number_line(fd, "time=", static_cast<unsigned long long>(time(nullptr)), 10);
  write_number_line(fd, "signal=", static_cast<unsigned long long>(sig), 10);
  write_number_line(fd, "code=", static_cast<unsigned long long>(static_cast<unsigned>(info ? info->si_code : 0)), 10);
  write_number_line(fd, "address=", info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0, 16);
  write_str(fd, "frames\n");
  // Frame 0 is this function, frame 1 the handler, frame 2 the signal
  // trampoline: the trace starts where the signal struck.
  // Callers' entries are return addresses, which may already belong to the
  // next function; one byte back lies inside the call.
  for (int i = 4; i < n; ++i) addrs[i] = static_cast<char*>(addrs[i]) - 1;
  if (n > 3) backtrace_symbols_fd(addrs + 3, n - 3, fd);
  write_str(fd, "maps\n");
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(maps, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      write_all(fd, buf, static_cast<size_t>(got));
    }
    ::close(maps);
  }
  ::close(fd);
}

__attribute__((noinline)) void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // One report per process: the first fatal signal wins, and an abort that
  // follows an uncaught exception was already reported.
  if (!g_in_signal.exchange(true) && !g_fatal_reported.exchange(true)) write_signal_report(sig, info);
  // Then the normal crash: the default action, once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

std::optional<fs::path> write_pending_envelope(const std::string& body) {
  if (!*g_crash_prefix) return std::nullopt;
  std::string path = std::string(g_crash_prefix) + std::to_string(time(nullptr)) + "-" + std::to_string(getpid()) +
                     ".envelope";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  write_all(fd, body.data(), body.size());
  ::close(fd);
  return fs::path(path);
}

void on_terminate() {
  if (!g_fatal_reported.exchange(true) && g_client) {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    if (auto* t = abi::__cxa_current_exception_type()) {
      type = demangle(t->name());
      value.clear();
      try {
        throw;
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
      }
    }
    Client& c = *g_client;
    json event = c.base_event(epoch_seconds(std::chrono::system_clock::now()), "fatal");
    event["exception"] = {
        {"values",
         json::array({{{"type", clean(type)},
                       {"value", clean(value)},
                       {"mechanism", {{"type", "panic"}, {"handled", false}}},
                       {"stacktrace", {{"frames", current_stack_frames(1)}, {"instruction_addr_adjustment", "none"}}}}})}};
    {
      std::unique_lock lock(c.mutex, std::try_to_lock);  // the failing thread may hold it
      if (lock.owns_lock() && !c.breadcrumbs.empty()) event["breadcrumbs"] = {{"values", c.breadcrumb_values()}};
    }
    event["debug_meta"] = {{"images", loaded_images()}};
    std::string body = c.envelope(event);
    // On disk first: the report survives when sending cannot finish before
    // the process ends. The sending thread removes the file after its tries.
    auto file = write_pending_envelope(body);
    if (c.try_enqueue({std::nullopt, body, file})) (void)c.flush(flush_limit);
  }
  // The normal output for an uncaught exception follows.
  if (g_previous_terminate)
    g_previous_terminate();
  else
    std::abort();
}

bool prepare_crash_dir() {
  auto support = app_support_dir();
  if (!support) return false;
  fs::path dir = *support / "crashes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string prefix = (dir / "crash-").string();
  if (prefix.size() + 1 > path_capacity) return false;
  std::memcpy(g_crash_prefix, prefix.c_str(), prefix.size() + 1);
  return true;
}

void install_fatal_handlers(const Client& c) {
  std::string header = "release=" + c.release + "\nenvironment=" + c.environment + "\n";
  if (header.size() >= sizeof g_crash_header) header = "release=" + c.release.substr(0, 100) + "\n";
  std::memcpy(g_crash_header, header.c_str(), header.size() + 1);

  // backtrace() loads its unwinder on first use; do that now, not in a handler.
  void* warm[4];
  (void)backtrace(warm, 4);

  // A stack overflow leaves no stack to run the handler on.
  static std::vector<char> alt_stack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatal_signals) sigaction(sig, &sa, nullptr);

  g_previous_terminate = std::set_terminate(on_terminate);
}

// ---- reports left by an earlier run ------------------------------------------

std::optional<std::string> event_from_signal_report(Client& c, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "vantrel-crash 1") return std::nullopt;
  std::map<std::string, std::string> values;
  json frames = json::array();
  std::string maps;
  enum { Header, Frames, Maps } part = Header;
  while (std::getline(in, line)) {
    if (part == Header) {
      if (line == "frames") {
        part = Frames;
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (part == Frames) {
      if (line == "maps") {
        part = Maps;
        continue;
      }
      json f = frame_from_symbol_line(line);
      if (f.contains("instruction_addr")) frames.push_back(std::move(f));
    } else {
      maps += line;
      maps += '\n';
    }
  }
  int sig = std::atoi(values["signal"].c_str());
  const char* name = "SIGNAL";
  const char* what = "Fatal signal";
  switch (sig) {
    case SIGSEGV: name = "SIGSEGV", what = "Segmentation fault"; break;
    case SIGABRT: name = "SIGABRT", what = "Aborted"; break;
    case SIGBUS: name = "SIGBUS", what = "Bus error"; break;
    case SIGFPE: name = "SIGFPE", what = "Floating-point exception"; break;
    case SIGILL: name = "SIGILL", what = "Illegal instruction"; break;
    default: break;
  }
  json event = c.base_event(std::atof(values["time"].c_str()), "fatal");
  if (values.count("release")) event["release"] = clean(values["release"]);
  if (values.count("environment")) event["environment"] = clean(values["environment"]);
  std::string address = values.count("address") ? values["address"] : "0x0";
  event["exception"] = {
      {"values",
       json::array({{{"type", name},
                     {"value", std::string(what) + " at address " + clean(address)},
                     {"mechanism",
                      {{"type", "signalhandler"},
                       {"handled", false},
                       {"synthetic", true},
                       {"meta",
                        {{"signal",
                          {{"number", sig}, {"code", std::atoi(values["code"].c_str())}, {"name", name}}}}}}},
                     {"stacktrace",
                      {{"frames", frames_in_service_order(std::move(frames))},
                       {"instruction_addr_adjustment", "none"}}}}})}};
  event["debug_meta"] = {{"images", images_from_maps(maps)}};
  return c.envelope(event);
}

void queue_pending_reports(Client& c) {
  if (!*g_crash_prefix) return;
  fs::path dir = fs::path(g_crash_prefix).parent_path();
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind("crash-", 0) != 0) continue;
    if (e.path().extension() == ".crash" || e.path().extension() == ".envelope") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // A pile of old reports is not worth sending all at once; the newest count.
  while (files.size() > max_pending_files) {
    fs::remove(files.front(), ec);
    files.erase(files.begin());
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> body;
    if (f.extension() == ".envelope")
      body = text;
    else
      body = event_from_signal_report(c, text);
    if (body && !body->empty())
      c.enqueue({std::nullopt, *body, f});
    else
      fs::remove(f, ec);
  }
}

class ClientGuard : public Guard {
 public:
  explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~ClientGuard() override { close(); }
  void close() override {
    if (!client_) return;
    client_->flush(flush_limit);
    client_->stop();  // the sending thread keeps its own reference and ends
    client_.reset();
  }

 private:
  std::shared_ptr<Client> client_;
};

class NullGuard : public Guard {
 public:
  void close() override {}
};

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isxdigit(ch); });
}

}  // namespace

// ---- public ----------------------------------------------------------------

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project + "/envelope/"; }

std::optional<Dsn> parse_dsn(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Dsn d;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  d.key = std::string(rest.substr(0, at));
  d.host = std::string(rest.substr(at + 1, slash - at - 1));
  d.project = std::string(rest.substr(slash + 1));
  if (!is_hex(d.key) || d.host.empty()) return std::nullopt;
  if (!std::all_of(d.host.begin(), d.host.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
      }))
    return std::nullopt;
  if (d.project.empty() ||
      !std::all_of(d.project.begin(), d.project.end(), [](unsigned char ch) { return std::isdigit(ch); }))
    return std::nullopt;
  return d;
}

std::string environment_from_env() {
  const char* v = std::getenv(environment_env_var);
  if (!v || !*v || !is_valid_utf8(v)) return "production";
  return v;
}

std::unique_ptr<Guard> init(std::string_view release) { return init_with(release, config::crash_report_dsn); }

std::unique_ptr<Guard> init_with(std::string_view release, std::string_view dsn_text) {
  if (g_client || dsn_text.empty()) return std::make_unique<NullGuard>();
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) return std::make_unique<NullGuard>();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto client = std::make_shared<Client>();
  client->dsn = *dsn;
  client->release = std::string(release);
  client->environment = environment_from_env();
  client->contexts = os_and_device_context();
  client->auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vantrel-hub/" + client->release +
                        ", sentry_key=" + dsn->key;
  try {
    std::thread([client] { client->run(); }).detach();
  } catch (const std::system_error&) {
    return std::make_unique<NullGuard>();
  }
  g_client = client;
  if (prepare_crash_dir()) queue_pending_reports(*client);
  install_fatal_handlers(*client);
  return std::make_unique<ClientGuard>(client);
}

log::Forwarder log_forwarder() {
  auto client = g_client;
  if (!client) return {};
  return [client](const log::Event& e) { client->forward(e); };
}

}  // namespace hub::crash
