#include "crash/pending_reports.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "crash/client.h"
#include "crash/fatal.h"
#include "crash/images.h"

namespace hub::crash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_pending_files = 20;
// Far above a report with its frames and its memory map.
constexpr std::size_t pending_file_limit = 16 * 1024 * 1024;
// The service keeps events of the last 30 days; older ones are not worth sending.
constexpr std::chrono::seconds max_pending_age = std::chrono::hours(24 * 30);

std::optional<std::string> event_from_signal_report(Client& c, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "vantrel-crash 2") return std::nullopt;
  std::map<std::string, std::string> values;
  json frames = json::array();
  std::vector<std::string> image_lines;
  std::string maps;
  enum { Header, Frames, Images, Maps } part = Header;
  while (std::getline(in, line)) {
    if (part == Header) {
      if (line == "frames") {
        part = Frames;
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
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
  c.load_discarded();
  if (dropped > 0) {
    {
      std::lock_guard lock(c.mutex);
      c.count_dropped("cache_overflow", dropped);
    }
    // At once: this run may end by a crash, before its own shutdown saves them.
    c.save_discarded();
  }
  for (const auto& f : files) {
    // Only files this program wrote: a link there could hand any of the
    // user's files to the crash service.
    auto read = read_whole_file(f, pending_file_limit, Links::NoFollow);
    const std::string text = read ? std::move(read.value()) : std::string();
    std::optional<std::string> body;
    if (f.extension() == ".envelope") body = text;
    else body = event_from_signal_report(c, text);
    if (body && !body->empty()) c.enqueue({std::nullopt, *body, f});
    else fs::remove(f, ec);
  }
}

}  // namespace hub::crash
