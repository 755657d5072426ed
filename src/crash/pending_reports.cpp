#include "crash/pending_reports.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "crash/client.h"
#include "crash/envelope.h"
#include "crash/fatal.h"
#include "crash/images.h"

namespace hub::crash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_pending_files = 20;
// An envelope this program saved holds one event fitted to the item limit.
constexpr std::size_t envelope_file_limit = 16 * 1024 * 1024;
// A fatal signal's report has no such bound (its frames' names are as long as
// the code's, and long C++ names run to hundreds of kilobytes): it is read
// line by line, a line longer than this kept as its start and its end (a
// frame's address ends it), and no more than the second limit in all.
constexpr std::size_t report_line_limit = 256 * 1024;
constexpr std::size_t report_line_end = 128;
constexpr std::size_t report_limit = 64 * 1024 * 1024;
// The service keeps events of the last 30 days; older ones are not worth sending.
constexpr std::chrono::seconds max_pending_age = std::chrono::hours(24 * 30);

// Why a saved report that is no file is passed over unsent and uncounted: a
// link or a pipe there is none of ours.
bool is_file_of_ours(const fs::path& f) {
  std::error_code ec;
  return fs::symlink_status(f, ec).type() == fs::file_type::regular;
}

// The lines of a fatal signal's report, read as said above; an error when
// it cannot be read.
Result<std::vector<std::string>> report_lines(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("not a regular file");
  }
  std::vector<std::string> lines;
  // The line's start, and the bytes after it: all of them while the line is
  // within the limit, else its last report_line_end.
  std::string line, end;
  std::size_t line_length = 0, read_in_all = 0;
  const auto finish_line = [&] {
    if (line_length > report_line_limit) line += "..." + end.substr(end.size() - report_line_end);
    else line += end;
    lines.push_back(std::move(line));
    line.clear();
    end.clear();
    line_length = 0;
  };
  char buf[64 * 1024];
  ssize_t n = 0;
  while (read_in_all < report_limit && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    read_in_all += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish_line();
        continue;
      }
      ++line_length;
      if (line_length <= report_line_limit - report_line_end - 3) {
        line += buf[i];
      } else {
        end += buf[i];
        // Three more than are kept: a line just within the limit keeps them
        // all. Trimmed once it holds twice that, not at every byte.
        if (end.size() >= 2 * (report_line_end + 3)) end.erase(0, end.size() - report_line_end - 3);
      }
    }
  }
  ::close(fd);
  if (line_length > 0) finish_line();
  return lines;
}

std::optional<std::string> event_from_signal_report(Client& c, const std::vector<std::string>& report) {
  auto next_line = report.begin();
  if (next_line == report.end() || *next_line++ != "vantrel-crash 2") return std::nullopt;
  std::map<std::string, std::string> values;
  // The frames read from the signal's context, then those the unwinder
  // found (a report of an earlier version has only the latter).
  json context_frames = json::array();
  json frames = json::array();
  std::vector<std::string> image_lines;
  std::string maps;
  enum { Header, Context, Frames, Images, Maps } part = Header;
  for (; next_line != report.end(); ++next_line) {
    const std::string& line = *next_line;
    if (part == Header) {
      if (line == "frames") {
        part = Context;
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (part == Context && line == "unwound") {
      part = Frames;
    } else if (part == Context && line == "images") {
      frames = std::exchange(context_frames, json::array());
      part = Images;
    } else if (part == Context) {
      json f = frame_from_symbol_line(line);
      if (f.contains("instruction_addr")) context_frames.push_back(std::move(f));
    } else if (part == Frames) {
      if (line == "images") {
        part = Images;
        continue;
      }
      json f = frame_from_symbol_line(line);
      if (f.contains("instruction_addr")) frames.push_back(std::move(f));
    } else if (part == Images) {
      if (line == "maps") {
        part = Maps;
        continue;
      }
      image_lines.push_back(line);
    } else {
      maps += line;
      maps += '\n';
    }
  }
  // The unwinder's frames from where they meet the context's: before that,
  // the context knows frames the unwinder could not read (a pc where no code
  // is, the caller of a bad call).
  json all_frames = json::array();
  for (auto& f : context_frames) {
    if (!frames.empty() && f["instruction_addr"] == frames[0]["instruction_addr"]) break;
    all_frames.push_back(std::move(f));
  }
  for (auto& f : frames) all_frames.push_back(std::move(f));
  frames = std::move(all_frames);

  int sig = std::atoi(values["signal"].c_str());
  int code = std::atoi(values["code"].c_str());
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
  // The id was fixed when the crash was written: every try is the same event.
  if (is_event_id(values["event_id"])) event["event_id"] = values["event_id"];
  if (values.count("release")) event["release"] = clean(values["release"]);
  if (values.count("environment")) event["environment"] = clean(values["environment"]);
  // Only a fault the kernel raised (si_code > 0) has an address; a sent
  // signal's field holds the sender's pid.
  std::string value = what;
  if (code > 0) value += " at address " + clean(values.count("address") ? values["address"] : "0x0");
  event["exception"] = {
      {"values", json::array({{{"type", name},
                               {"value", value},
                               {"mechanism",
                                {{"type", "signalhandler"},
                                 {"handled", false},
                                 {"synthetic", true},
                                 {"meta", {{"signal", {{"number", sig}, {"code", code}, {"name", name}}}}}}},
                               {"stacktrace",
                                {{"frames", frames_in_service_order(std::move(frames))},
                                 {"instruction_addr_adjustment", "none"}}}}})}};
  json images = images_from_table_lines(image_lines);
  for (auto& im : images_missing_from(maps, images)) images.push_back(std::move(im));
  event["debug_meta"] = {{"images", std::move(images)}};
  return envelope_of(event);
}

// The time in a report's name ("crash-<time>-<pid>.<kind>"), else the
// file's own.
std::optional<std::int64_t> written_at(const fs::path& file) {
  std::string name = file.stem().string().substr(std::string_view("crash-").size());
  std::int64_t t = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), t);
  if (r.ec == std::errc() && r.ptr != name.data() && *r.ptr == '-') return t;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

void queue_pending_reports(Client& c) {
  auto folder = crash_dir();
  if (!folder) return;
  const fs::path dir = *folder;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind("crash-", 0) != 0) continue;
    if (e.path().extension() == ".crash" || e.path().extension() == ".envelope") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // One rule for both kinds: a report stays until the service has taken or
  // refused it, but not for ever, and only the newest count.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::uint64_t dropped = 0;
  std::erase_if(files, [&](const fs::path& f) {
    auto t = written_at(f);
    if (t && now - *t <= max_pending_age.count()) return false;
    fs::remove(f, ec);
    ++dropped;
    return true;
  });
  while (files.size() > max_pending_files) {
    fs::remove(files.front(), ec);
    files.erase(files.begin());
    ++dropped;
  }
  // Every report goes out, fitted to the service's limits where it has to
  // be, or is counted as dropped: none goes unseen. Only what is no file of
  // ours (a link, a pipe) is passed over.
  std::vector<std::pair<fs::path, std::string>> bodies;
  std::uint64_t unreadable = 0;
  for (const auto& f : files) {
    std::optional<std::string> body;
    if (!is_file_of_ours(f)) {
      fs::remove(f, ec);
      continue;
    }
    if (f.extension() == ".envelope") {
      // Only files this program wrote: a link there could hand any of the
      // user's files to the crash service.
      if (auto read = read_whole_file(f, envelope_file_limit, Links::NoFollow); read && !read->empty())
        body = fitted_envelope(*read);
    } else if (auto lines = report_lines(f)) {
      body = event_from_signal_report(c, *lines);
    }
    if (body && !body->empty()) {
      bodies.emplace_back(f, std::move(*body));
    } else {
      fs::remove(f, ec);
      ++unreadable;
    }
  }
  c.load_discarded();
  if (dropped > 0 || unreadable > 0) {
    if (dropped > 0) c.count_dropped(DropReason::CacheOverflow, dropped);
    // Cut short as it was written (the process ended mid-way), or past what
    // a report of ours can be.
    if (unreadable > 0) c.count_dropped(DropReason::InternalSdkError, unreadable);
    // At once: this run may end by a crash, before its own shutdown saves them.
    c.save_discarded();
  }
  for (auto& [f, body] : bodies) c.enqueue({std::nullopt, std::move(body), f});
}

}  // namespace hub::crash
