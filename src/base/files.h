#pragma once
// Writing files so that a crash mid-write never leaves a truncated file, and
// removing them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

// Whether the data reaches the disk before the rename (fsync): a cache copy
// that can be made again any time skips it.
enum class Sync { Durable, Cache };

// Writes `data` under a temporary name beside `path` (".{name}.hub-new-{pid}-{n}",
// permission bits 0666 before the file-creation mask) and renames it into
// place, so a crash mid-write never leaves a truncated file that a later
// reader would trust. The error is the system's text for the failing step.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, Sync sync = Sync::Durable);

enum class Links { Follow, NoFollow };

// The whole content of the regular file at `path`, at most `limit` bytes.
// Opened without blocking and checked before a byte is read, so a named pipe,
// a device, a folder or a huge file there fails at once instead of hanging or
// filling memory; with Links::NoFollow a link there fails too. The error is
// the reason ("not a regular file", "larger than N bytes", the system's text);
// its code is the errno value: ENOENT or ENOTDIR when nothing is there, EFBIG
// when the file is over the limit.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit, Links links = Links::Follow);

// Writes all of `data` to `fd`, going on after an interruption. False on
// failure, with errno set (EIO when the system wrote nothing). Safe in a
// signal handler.
bool write_all(int fd, std::string_view data);

// Removes `path` and everything under it (a link itself, not what it points
// to). Failures are ignored: whatever could not be removed stays.
void remove_tree(const std::filesystem::path& path);

// True when anything is at `path`; a link counts as itself, not followed.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace hub
