#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace hub {

namespace fs = std::filesystem;

namespace {

Error system_error_now() { return make_error(std::generic_category().message(errno)); }

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, Sync sync) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string() + ".hub-new-" +
                                                          std::to_string(getpid()) + "-" + std::to_string(counter++));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return system_error_now();
  auto fail = [&] {
    Error e = system_error_now();
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (!write_all(fd, data)) return fail();
  if (sync == Sync::Durable && ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    Error e = system_error_now();
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = system_error_now();
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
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
  fs::remove_all(path, ec);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace hub
