#include "support_logs/log_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/result.h"
#include "base/text.h"
#include "runtime/quitting.h"

namespace fs = std::filesystem;

namespace hub {
namespace {

using Clock = std::chrono::system_clock;

// Owns one file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names of a folder in the file system's order, without "." and "..";
// a read error ends the list.
std::vector<std::string> list_folder(int folder) {
  std::vector<std::string> names;
  int fd = ::dup(folder);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

bool looks_like_log(std::string_view name) {
  return name.ends_with(".log") || name.find(".log.") != std::string_view::npos;
}

Clock::time_point modified(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

std::string err_text() { return std::strerror(errno); }

constexpr size_t chunk_bytes = 256 * 1024;

// Where the kept text of a tail starts: just after the first line feed of the
// `length` bytes at `offset`, or at `offset` when there is none. Read in
// chunks, so a tail is never held in memory.
Result<std::uint64_t> line_start(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buf) {
  for (std::uint64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(err_text());
    if (n == 0) break;
    if (const void* lf = std::memchr(buf.data(), '\n', static_cast<size_t>(n)))
      return offset + done + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf.data()) + 1;
    done += static_cast<std::uint64_t>(n);
  }
  return offset;
}

// Copies `length` bytes of `in` from `offset` to the end of `out`: in the
// kernel where the file systems allow it, else through `buf`. The bytes
// copied; fewer when the file got shorter meanwhile.
Result<std::uint64_t> copy_range(int in, std::uint64_t offset, std::uint64_t length, int out, std::vector<char>& buf) {
  std::uint64_t done = 0;
  loff_t from = static_cast<loff_t>(offset);
  while (done < length) {
    ssize_t n = ::copy_file_range(in, &from, out, nullptr, static_cast<size_t>(length - done), 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return make_error(err_text());
    break;
  }
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(err_text());
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return make_error(err_text());
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Copies `name` of `folder` (size from its metadata) to `to`; the number of
// content bytes written. Of a large file only the last 5 MiB are read, from
// the first line start on; nothing is held in memory beyond one chunk, and
// never more than 5 MiB is copied, even of a file that grows meanwhile.
Result<std::uint64_t> copy_file(int folder, const std::string& name, std::uint64_t size, const fs::path& to) {
  const bool truncated = size > log_tail_bytes;
  Fd in(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return make_error(err_text());
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return make_error(err_text());
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const std::uint64_t offset = truncated ? size - log_tail_bytes : 0;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t region = now > offset ? std::min(now - offset, log_tail_bytes) : 0;

  std::vector<char> buf(chunk_bytes);
  std::uint64_t start = offset;
  if (truncated) {
    auto found = line_start(in.fd, offset, region, buf);
    if (!found) return make_error(found.error());
    start = found.value();
  }
  const std::uint64_t kept = region - (start - offset);

  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return make_error(err_text());
  if (truncated) {
    std::string header =
        fmt::format("[Vantrel Hub: truncated — showing the last {} of {}]\n", format_size(kept), format_size(size));
    if (!write_all(out.fd, header)) return make_error(err_text());
  }
  auto written = copy_range(in.fd, start, kept, out.fd, buf);
  if (!written) return written;
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return make_error(err_text());
  return written.value();
}

void copy_folder(int folder, const fs::path& target, const std::string& label, bool name_filter,
                 Clock::time_point cutoff, LogTally& tally) {
  for (const std::string& raw : list_folder(folder)) {
    // The quit does not wait for the rest of a large tree: the copy is dropped anyway.
    if (quitting()) return;
    if (tally.copied >= max_log_files) {
      add_note(tally, "stopped early: too many log files");
      return;
    }
    std::string name = utf8_lossy(raw);
    if (name.starts_with('.')) continue;
    struct stat st;
    if (::fstatat(folder, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name_filter && !looks_like_log(name)) continue;
    if (modified(st) < cutoff) {
      ++tally.older;
      continue;
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto written = copy_file(folder, raw, size, target / raw);
    if (!written) {
      add_note(tally, fmt::format("could not copy {}/{}: {}", label, name, written.error()));
      continue;
    }
    ++tally.copied;
    tally.bytes += *written;
    std::string line = fmt::format("  {}/{} — {}", label, name, format_size(*written));
    if (size > *written) line += fmt::format(" (tail of {})", format_size(size));
    tally.lines.push_back(std::move(line));
  }
}

// A folder below "logs", reached from it one component at a time without
// following links.
struct Pending {
  std::vector<std::string> path;
  fs::path target;
  std::string label;
  int depth = 0;
};

int open_below(int logs, const std::vector<std::string>& path) {
  int fd = ::dup(logs);
  for (const auto& part : path) {
    if (fd < 0) return -1;
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::string format_size(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024ull * 1024) return fmt::format("{:.1f} KiB", v / 1024.0);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", v / 1048576.0);
  return fmt::format("{:.2f} GiB", v / 1073741824.0);
}

void add_note(LogTally& tally, std::string note) {
  if (std::find(tally.notes.begin(), tally.notes.end(), note) != tally.notes.end()) return;
  tally.notes.push_back(std::move(note));
}

void copy_log_tree(const LogSource& source, const fs::path& destination, Clock::time_point cutoff, LogTally& tally) {
  {
    Fd top(::open(source.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd >= 0) copy_folder(top.fd, destination, source.label, true, cutoff, tally);
  }
  // The "logs" folder itself may be a link to a folder; nothing below it is followed.
  Fd logs(::open((source.folder / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (logs.fd < 0) return;
  std::vector<Pending> work{{{}, destination / "logs", source.label + "/logs", 0}};
  while (!work.empty()) {
    Pending entry = std::move(work.back());
    work.pop_back();
    Fd folder(open_below(logs.fd, entry.path));
    if (folder.fd < 0) continue;
    copy_folder(folder.fd, entry.target, entry.label, false, cutoff, tally);
    if (entry.depth > 1) continue;
    for (const std::string& raw : list_folder(folder.fd)) {
      std::string name = utf8_lossy(raw);
      if (name.starts_with('.')) continue;
      struct stat st;
      if (::fstatat(folder.fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      Pending next{entry.path, entry.target / raw, entry.label + "/" + name, entry.depth + 1};
      next.path.push_back(raw);
      work.push_back(std::move(next));
    }
  }
}

}  // namespace hub
