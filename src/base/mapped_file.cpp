/*
 * Maps a whole regular file read-only and gives out its bytes as a string_view. A move-only owner
 * unmaps the range on destruction or when it is replaced by move assignment. The descriptor is
 * closed right after mmap, since the mapping stays valid without it.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hub {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link at the path fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return make_error(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("not a regular file");
  }
  MappedFile file;
  file.size_ = static_cast<size_t>(st.st_size);
  // An empty file is not mapped, because mmap refuses a zero length. data_ stays null and bytes()
  // returns an empty view.
  if (file.size_ > 0) {
    void* p = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return make_error(std::strerror(e));
    }
    ::madvise(p, file.size_, MADV_SEQUENTIAL);
    file.data_ = p;
  }
  ::close(fd);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source is emptied so its destructor does not unmap the range now owned here.
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

void MappedFile::release(size_t offset, size_t length) const {
  if (!data_ || offset >= size_) return;
  long page = ::sysconf(_SC_PAGESIZE);
  // The start rounds up and the end rounds down, so only pages lying wholly inside the range are
  // dropped. With 4096-byte pages, an offset of 100 and a length of 10000 drop the bytes from 4096
  // to 8192.
  size_t first = (offset + page - 1) / page * page;
  size_t last = std::min(offset + length, size_) / page * page;
  if (last > first) ::madvise(static_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

std::string_view MappedFile::bytes() const {
  return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
}

}  // namespace hub
