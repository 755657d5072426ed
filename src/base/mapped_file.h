#pragma once
// A read-only map of a whole file: every byte without a heap copy.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace hub {

class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const;
  // Drops the resident pages of [offset, offset + length) (rounded inward to
  // whole pages); the mapping stays valid and reads them again on use.
  void release(size_t offset, size_t length) const;

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace hub
