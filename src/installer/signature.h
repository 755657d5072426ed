#pragma once
// Ed25519 signatures of release downloads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hub {

// Strict standard base64 (RFC 4648 alphabet, "=" padding required, no white
// space, no stray bits); the decoder's complaint otherwise.
Result<std::vector<unsigned char>> decode_base64_strict(std::string_view text);

// The key release downloads must be signed with: the build setting (a test
// build may take VANTREL_HUB_RELEASE_PUBLIC_KEY instead).
std::string release_public_key();

// True when `signature` (base64, surrounding white space allowed) is a valid
// Ed25519 signature of `message` under `public_key` (base64). Reasons for a
// false go to the log.
bool verify_release_signature(std::string_view message, std::string_view signature, std::string_view public_key);
bool verify_release_signature(std::string_view message, std::string_view signature);

class MappedFile;
// The same over a mapped file; pages already hashed are handed back to the
// system as the check goes, so even a large download costs little memory.
bool verify_release_signature(const MappedFile& file, std::string_view signature, std::string_view public_key);

// A read-only map of a whole file, so the signature check sees every byte
// without a heap copy of the download.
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
