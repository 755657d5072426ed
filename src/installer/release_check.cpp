#include "installer/release_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/logging.h"

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::signature";

// The hashing thread wakes for this much: enough that a wake-up is worth it.
constexpr std::uint64_t slice = std::uint64_t{1} << 20;
// And reads it back in pieces of this size, which stay in the core's own
// cache between the read and the hash (a whole slice does not, on every CPU).
constexpr size_t piece = size_t{256} << 10;
}  // namespace

ReleaseCheck::ReleaseCheck(std::string_view signature, std::string_view public_key) : check_(signature, public_key) {
  hasher_ = std::thread([this] { hash_written(); });
}

ReleaseCheck::~ReleaseCheck() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  if (fd_ >= 0) ::close(fd_);
}

void ReleaseCheck::on_file(int fd) {
  std::lock_guard lock(mutex_);
  // Our own descriptor, always under the same number: a read still running
  // on the earlier file reads the new one or the old one, and the body count
  // tells which hash it belongs to.
  int own = fd_ < 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : ::dup3(fd, fd_, O_CLOEXEC);
  if (own < 0) {
    read_error_ = errno;
    return;
  }
  fd_ = own;
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  ++body_;
  written_ = 0;
  read_error_ = 0;
}

void ReleaseCheck::on_written(std::uint64_t end) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    written_ = end;
    wake = waiting_ && written_ - hashed_ >= slice;
  }
  if (wake) changed_.notify_one();
}

bool ReleaseCheck::hash_range(int fd, std::uint64_t from, std::uint64_t to, std::string& buffer) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(to - from, buffer.size()));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than what was written to it
      return false;
    }
    check_.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The hashing thread: follows the writer a slice at a time and, once the
// download is over, hashes what is left.
void ReleaseCheck::hash_written() {
  std::string buffer(piece, '\0');
  std::unique_lock lock(mutex_);
  for (;;) {
    if (ending_) return;
    if (hashed_body_ != body_) {
      hashed_body_ = body_;
      hashed_ = 0;
      check_.begin();
    }
    // At most a few slices between looks at the state, so that an ending
    // or a new body is seen soon.
    std::uint64_t from = hashed_, to = std::min(written_, hashed_ + 8 * slice), body = body_;
    const int fd = fd_;
    if (read_error_ != 0 || to == from || (to - from < slice && !finishing_)) {
      if (finishing_) return;
      waiting_ = true;
      changed_.wait(lock);
      waiting_ = false;
      continue;
    }
    lock.unlock();
    bool read = hash_range(fd, from, to, buffer);
    int error = errno;
    lock.lock();
    if (body != body_) continue;  // a new body began meanwhile: start again
    if (!read) {
      read_error_ = error;
      changed_.notify_all();
      continue;
    }
    hashed_ = to;
  }
}

Result<bool> ReleaseCheck::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  std::lock_guard lock(mutex_);
  int error = fd_ < 0 ? EBADF : read_error_;
  if (error != 0) return make_error(fmt::format("cannot read download: {}", std::strerror(error)));
  // What is unpacked must be what was hashed, no byte more or less.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return make_error(fmt::format("cannot read download: {}", std::strerror(errno)));
  if (static_cast<std::uint64_t>(st.st_size) != written_) {
    HUB_ERROR(log_target, "the download changed on disk while it was checked");
    return false;
  }
  return check_.finish();
}

bool ReleaseCheck::names_checked_file(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  struct stat named, held;
  if (fd_ < 0 || ::lstat(path.c_str(), &named) != 0 || ::fstat(fd_, &held) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == device_ && named.st_ino == inode_ && held.st_dev == device_ &&
         held.st_ino == inode_ && static_cast<std::uint64_t>(held.st_size) == written_;
}

}  // namespace hub
