/*
 * Builds the support archive. zip_logs removes leftovers of earlier runs, claims a fresh staging
 * folder, and finds the log folders of installed apps under Library/Application Support. It copies
 * their recent logs with copy_log_tree, writes summary.txt from the tally, and zips the folder
 * into the Desktop or temp folder. Each file-system step is a job awaited on the blocking pool.
 * The staging folder is removed after archiving and on each failure return. The archive is written
 * under a partial name and renamed only when the archiver succeeded.
 */
#include "support_logs/support_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "catalog/builtin_apps.h"
#include "catalog/installed_apps.h"
#include "platform/staging.h"
#include "platform/system_tools.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view log_target = "VantrelHub::logs";
// 604,800 seconds is seven days, the span the summary's "older than 7 days" line states.
constexpr auto log_max_age = std::chrono::seconds(604'800);

bool installed(const AppRecord& app) { return find_installed_app(app).has_value(); }

// O_NOFOLLOW refuses a symbolic link at the path, and mode 0600 limits a new file to its owner.
// errno is read into `why` before close, which could change it.
Result<void> write_text_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(std::strerror(errno));
  if (!write_all(fd, text)) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return make_error(why);
  }
  if (::close(fd) != 0) return make_error(std::strerror(errno));
  return {};
}

// The jobs below run on the blocking pool. They are made outside the
// coroutine: see the note on GCC 12 in runtime/runtime.h.

// The run's own folder, `name`, inside `parent`: a fresh folder of this run
// in the private staging folder (claimed), so that no other run, of this
// copy or another, shares it.
auto prepare_job(fs::path parent, std::string name) {
  // checked_staging_dir must succeed before the run folder is made. create_directories also makes
  // `parent` and reports no error when the folders already exist.
  return [parent = std::move(parent), name = std::move(name)]() -> Result<fs::path> {
    auto staging = checked_staging_dir();
    if (!staging) return make_error(fmt::format("cannot create staging folder: {}", staging.error()));
    fs::path run = parent / name;
    std::error_code ec;
    fs::create_directories(run, ec);
    if (ec) return make_error(fmt::format("cannot create staging folder: {}", ec.message()));
    return run;
  };
}

auto sources_job(std::vector<AppRecord> apps) {
  return [apps = std::move(apps)] { return log_sources(apps, home_dir()); };
}

// The tally is passed by pointer into zip_logs's local tally. Each copy job is awaited before the
// next starts, so only one thread writes it at a time.
auto copy_job(LogSource source, fs::path destination, Clock::time_point cutoff, LogTally* tally) {
  return [source = std::move(source), destination = std::move(destination), cutoff, tally] {
    copy_log_tree(source, destination, cutoff, *tally);
  };
}

auto write_summary_job(fs::path staging, std::string text) {
  return [staging = std::move(staging), text = std::move(text)]() -> Result<void> {
    auto written = write_text_file(staging / "summary.txt", text);
    if (!written) return make_error(fmt::format("cannot write summary: {}", written.error()));
    return {};
  };
}

// Errors are ignored because this only cleans up; a path that is already gone is not an error for
// either call.
auto remove_job(fs::path path, bool tree) {
  return [path = std::move(path), tree] {
    std::error_code ec;
    if (tree) fs::remove_all(path, ec);
    else fs::remove(path, ec);
  };
}

fs::path archive_folder() {
  auto home = home_dir();
  fs::path folder = home ? *home / "Desktop" : system_temp_dir();
  // zip runs in another folder: a relative home must not change where the archive goes.
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder : absolute;
}

// What a failed archiver said. Info-ZIP's zip writes its errors to standard
// output, so that stands in when standard error is empty.
std::string failure_text(const ProcessOutput& out) {
  // The trimmed text is only for the emptiness test; the untrimmed stream is returned. With both
  // streams empty, a normal exit gives "exit status 12" and a signal gives "signal 9".
  if (!trim_unicode(utf8_lossy(out.err)).empty()) return utf8_lossy(out.err);
  if (!trim_unicode(utf8_lossy(out.out)).empty()) return utf8_lossy(out.out);
  if (out.exited) return fmt::format("exit status {}", out.exit_code);
  return fmt::format("signal {}", out.signal);
}

auto rename_job(fs::path from, fs::path to) {
  return [from = std::move(from), to = std::move(to)]() -> Result<void> {
    // rename replaces an existing file of that name in one step. When it fails, the partial file
    // is unlinked so it is not left beside the archive.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      std::string why = std::strerror(errno);
      ::unlink(from.c_str());
      return make_error(fmt::format("cannot name the archive {}: {}", utf8_lossy(to.filename().string()), why));
    }
    return {};
  };
}

// zip of the staging folder from its parent; ditto when zip cannot be started.
Task<Result<void>> make_archive(TaskRuntime& rt, fs::path staging, fs::path archive) {
  // zip runs in the parent with only the last component as its argument, so entries in the archive
  // start with the run folder's name, not the full path.
  fs::path parent = staging.parent_path();
  fs::path last = staging.filename();
  if (parent.empty() || last.empty()) co_return make_error("invalid staging folder");
  std::vector<std::string> zip_args{"-r", "-X", "-q", archive.string(), last.string()};
  Result<ProcessOutput> out = co_await run_process(rt, std::string("zip"), std::move(zip_args), parent);
  // Once the quit has begun, failing to start zip ends the run; ditto is not tried.
  if (!out.ok() && quitting()) co_return make_error(out.error());
  if (!out.ok()) {
    HUB_WARN(log_target, "zip unavailable ({}), falling back to ditto", out.error());
    // ditto writes a zip-format archive (-c -k) and keeps the staging folder as the top entry
    // (--keepParent), the same layout zip produces.
    std::vector<std::string> ditto_args{
        "-c", "-k", "--sequesterRsrc", "--keepParent", staging.string(), archive.string()};
    out = co_await run_process(rt, system_tool("ditto"), std::move(ditto_args));
    if (!out.ok()) co_return make_error(fmt::format("zip failed: {}", out.error()));
  }
  // Whichever tool ran, a non-zero exit or a signal still fails the run, with that tool's own
  // output as the reason.
  if (!out->success()) co_return make_error(fmt::format("zip failed: {}", failure_text(*out)));
  co_return Result<void>{};
}

}  // namespace

Task<void> remove_collection_leftovers(TaskRuntime& rt) {
  co_await run_blocking(rt, [] { remove_dead_partials_blocking(archive_folder()); });
}

// localtime_r fills a local struct, so calls on different threads do not share state. strftime
// returns 0 when the text exceeds 128 bytes, which yields an empty string.
std::string local_time_text(Clock::time_point time, const char* pattern) {
  std::time_t t = Clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

std::string archive_name(Clock::time_point time) {
  return "VantrelHub-Logs-" + local_time_text(time, "%Y-%m-%d-%H%M%S");
}

// For each installed app with a plain name, the candidates are its builtin log folders, then the
// name without spaces, then the name itself, each kept once. offer keeps only existing directories
// not already taken. So two apps naming one folder give a single source labelled with the first
// app. The hub's own folder is checked last.
std::vector<LogSource> log_sources(const std::vector<AppRecord>& apps, const std::optional<fs::path>& home) {
  std::vector<LogSource> taken;
  if (!home) return taken;
  const fs::path support = *home / "Library" / "Application Support";
  auto offer = [&](const std::string& label, const std::string& folder_name) {
    fs::path folder = support / folder_name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    for (const auto& s : taken)
      if (s.folder == folder) return;
    taken.push_back({label, std::move(folder)});
  };
  for (const AppRecord& app : apps) {
    // The name is joined into paths here and in the staging folder.
    if (!is_plain_component(app.name)) continue;
    if (!installed(app)) continue;
    std::vector<std::string> candidates;
    auto add = [&](std::string name) {
      if (!is_plain_component(name)) return;
      if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return;
      candidates.push_back(std::move(name));
    };
    if (const BuiltinApp* known = builtin_app(app.id))
      for (std::string_view folder : known->log_folders) add(std::string(folder));
    add(without_spaces(app.name));
    add(app.name);
    for (const auto& name : candidates) offer(app.name, name);
  }
  offer("Vantrel Hub", "VantrelHub");
  return taken;
}

// A newline is added when the summary lacks one. The lines are sorted on a copy, so the tally
// keeps its copy order. For example, 3 files of 1,536 bytes read "Contents (3 files, 1.5 KiB)".
std::string summary_file_text(const std::string& summary, const LogTally& tally) {
  std::string out = summary;
  if (out.empty() || out.back() != '\n') out += '\n';
  out += fmt::format(
      "\nContents ({} files, {}). Logs older than 7 days are left out; files over {} are included as their "
      "last {}.\n",
      tally.copied, format_size(tally.bytes), format_size(log_tail_bytes), format_size(log_tail_bytes));
  std::vector<std::string> lines = tally.lines;
  std::sort(lines.begin(), lines.end());  // byte order: char_traits<char> compares as unsigned
  for (const auto& line : lines) out += line + "\n";
  if (lines.empty()) out += "  (no recent log files found)\n";
  if (tally.older != 0) out += fmt::format("\n{} older log file(s) skipped.\n", tally.older);
  for (const auto& note : tally.notes) out += fmt::format("Note: {}\n", note);
  return out;
}

Task<Result<ArchiveResult>> zip_logs(TaskRuntime& rt, std::vector<AppRecord> apps, std::string summary) {
  if (quitting()) co_return make_error(quitting_text);
  // Copies and half archives that collections cut short (a kill, a power
  // loss) left go first.
  co_await remove_staging_leftovers(rt);
  co_await remove_collection_leftovers(rt);
  const std::string name = archive_name(Clock::now());
  // The run folder is made inside the claimed path, so removing `own` removes the whole copy.
  const StagingClaim claim(unique_temp_path("logs"));
  const fs::path own = claim.path();
  Result<fs::path> prepared = co_await run_blocking(rt, prepare_job(own, name));
  if (!prepared) {
    co_await run_blocking(rt, remove_job(own, true));
    co_return make_error(prepared.error());
  }
  const fs::path staging = prepared.value();
  const Clock::time_point cutoff = Clock::now() - log_max_age;

  std::vector<LogSource> sources = co_await run_blocking(rt, sources_job(std::move(apps)));
  LogTally tally;
  for (const LogSource& source : sources) {
    // The quit is checked between sources here, and per file inside copy_log_tree.
    if (quitting()) break;
    // Sources share a label when one app has several log folders, and their files then go into the
    // same subfolder.
    fs::path destination = staging / source.label;
    co_await run_blocking(rt, copy_job(source, std::move(destination), cutoff, &tally));
  }
  // Once the quit has begun no step starts: the copy goes, nothing is archived.
  if (quitting()) {
    co_await run_blocking(rt, remove_job(own, true));
    co_return make_error(quitting_text);
  }

  Result<void> written = co_await run_blocking(rt, write_summary_job(staging, summary_file_text(summary, tally)));
  if (!written) {
    co_await run_blocking(rt, remove_job(own, true));
    co_return make_error(written.error());
  }

  // The archive is written under a temporary name and takes its own only
  // when whole: a kill leaves no half archive under the real name.
  const fs::path archive = archive_folder() / (name + ".zip");
  const fs::path partial = partial_path(archive);
  // A stale partial left by an earlier run is removed first, because zip updates an existing
  // archive rather than replacing it.
  co_await run_blocking(rt, remove_job(partial, false));
  Result<void> made = co_await make_archive(rt, staging, partial);
  // Staging goes before the rename whether or not archiving worked, since the archive no longer
  // depends on it.
  co_await run_blocking(rt, remove_job(own, true));
  if (made) made = co_await run_blocking(rt, rename_job(partial, archive));
  else co_await run_blocking(rt, remove_job(partial, false));
  if (!made) co_return make_error(made.error());
  co_return ArchiveResult{archive, tally.copied, tally.bytes};
}

}  // namespace hub
