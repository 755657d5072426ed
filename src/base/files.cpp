/*
 * Thin wrappers over POSIX file calls. One replaces a file atomically by writing a uniquely named
 * sibling and renaming it over the target. One reads a regular file up to a limit after checking
 * its type and size with fstat. The others are a write loop that retries after interruptions, and
 * a tree removal and an existence check that do not follow links. Errors carry errno and its
 * generic text.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace hub {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so each failing path calls this before close or unlink
// can change errno.
Error system_error_now() { return Error{std::generic_category().message(errno), errno}; }

// Closes the descriptor on every way out.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, Sync sync) {
  // The process id plus a counter shared by all threads keep two writers, in this process or
  // another, from choosing the same temporary name. O_EXCL makes a leftover file of that name fail
  // instead of being reused.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string() + ".hub-new-" +
                                                          std::to_string(getpid()) + "-" + std::to_string(counter++));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return system_error_now();
  auto fail = [&] {
    // errno is captured before close and unlink can overwrite it.
    Error e = system_error_now();
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (!write_all(fd, data)) return fail();
  if (sync == Sync::Durable && ::fsync(fd) != 0) return fail();
  // close can report a deferred write error, so it is checked before the rename makes the new
  // content visible.
  if (::close(fd) != 0) {
    Error e = system_error_now();
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename swaps the target in one step within a file system, which is why the temporary file
  // sits in the target's own folder.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = system_error_now();
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Result<std::string> read_whole_file(const fs::path& path, std::size_t limit, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::NoFollow) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps open from waiting on a named pipe that has no writer.
  const OpenFile file{::open(path.c_str(), flags)};
  if (file.fd < 0) {
    // With O_NOFOLLOW, a link as the final component fails with ELOOP, which gets its own message.
    if (errno == ELOOP && links == Links::NoFollow) return Error{"a link, not a file", ELOOP};
    return system_error_now();
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_error_now();
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const Error too_large{"larger than " + std::to_string(limit) + " bytes", EFBIG};
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large;
  // Sized from the file, one byte past it: a file that grew since fstat
  // shows, and the limit still holds.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    // When the buffer is full, it grows to twice its size plus 4096 but never past limit + 1. One
    // byte over the limit is enough to detect a file that grew too large. For example, with limit
    // 10, a 12-byte file read into a buffer capped at 11 fills it, and the next pass fails.
    if (got == data.size()) {
      if (data.size() > limit) return too_large;
      data.resize(std::min(limit + 1, data.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error_now();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_large;
  data.resize(got);
  return data;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that reports zero bytes would repeat forever, so it ends the loop as EIO.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing.
  fs::remove_all(path, ec);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st;
  // lstat examines a link itself rather than its target.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace hub
