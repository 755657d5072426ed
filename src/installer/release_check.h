#pragma once
// The signature check of a release download, hashed on a thread of its own
// while the file is written, so that only the point check is left once the
// last byte is in.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "installer/download.h"
#include "installer/signature.h"

namespace hub {

class ReleaseCheck final : public DownloadObserver {
 public:
  ReleaseCheck(std::string_view signature, std::string_view public_key);
  ~ReleaseCheck() override;
  ReleaseCheck(const ReleaseCheck&) = delete;
  ReleaseCheck& operator=(const ReleaseCheck&) = delete;

  void on_file(int fd) override;
  void on_written(std::uint64_t end) override;

  // Blocks until every byte written is hashed, then checks the signature of
  // them: false when it does not match or the file no longer holds exactly
  // those bytes; "cannot read download: …" when the file cannot be read.
  // Called once, after the download.
  Result<bool> finish();

  // True while `path` names the very file that was checked, at the size it
  // was checked at. The file stays open here, so its identity cannot pass to
  // another file, and a name that stopped naming it can only name it again
  // through a link made on purpose: a tool that opens `path` between two
  // true answers reads the checked file.
  bool names_checked_file(const std::filesystem::path& path) const;

 private:
  void hash_written();
  bool hash_range(int fd, std::uint64_t from, std::uint64_t to, std::string& buffer);

  SignatureCheck check_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;             // our own descriptor of the file being written
  std::uint64_t body_ = 0;  // counts the bodies begun; the hash follows the latest
  std::uint64_t hashed_body_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hashed_ = 0;
  bool waiting_ = false;  // the hashing thread sleeps until there is enough to hash
  bool finishing_ = false;
  bool ending_ = false;
  int read_error_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread hasher_;
};

}  // namespace hub
