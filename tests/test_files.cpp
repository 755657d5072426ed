// The one whole-file reader: whatever stands at the path, it answers at once
// with the file's bytes or the reason it read none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one read produced; answered stays false, with ok false and text empty, when no answer came
// within the minute, so it is checked before the other fields.
struct Outcome {
  bool answered = false;  // within the minute
  bool ok = false;
  std::string text;  // the bytes, or the error
  int code = 0;
};

// Runs the read on a thread of its own, so a reader that blocks fails the
// case instead of hanging the suite.
Outcome read_within_a_minute(const fs::path& path, std::size_t limit, Links links) {
  // The promise is shared rather than kept on this stack: on a timeout the detached thread may
  // still set it after this function has returned, and its copy of the pointer keeps the promise
  // alive until then.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  std::thread([done, path, limit, links] { done->set_value(read_whole_file(path, limit, links)); }).detach();
  Outcome out;
  if (answer.wait_for(60s) != std::future_status::ready) return out;
  auto read = answer.get();
  out.answered = true;
  out.ok = read.ok();
  // text holds the bytes on success and the error's message on failure; code is 0 on success,
  // otherwise what error_code() reports.
  out.text = read ? read.value() : read.error();
  out.code = read ? 0 : read.error_code();
  return out;
}

TEST(ReadWholeFile, WhateverStandsAtThePath) {
  test::TempDir dir;
  const fs::path at = dir.path() / "it";
  // A terminal: the other end of a pseudo-terminal of our own.
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  // The path of the pseudo-terminal's other end; nobody writes to the master, so a read that
  // waited for input there would never end.
  const std::string terminal = ::ptsname(pty);

  // make builds what stands at the path before the read; ok, text and code are the Outcome the
  // case expects.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::size_t limit;
    Links links;
    bool ok;
    std::string text;
    int code;
  } cases[] = {
      {"a file", [&] { test::write_file(at, std::string("a\0b\n", 4)); }, 64, Links::Follow, true,
       std::string("a\0b\n", 4), 0},
      {"an empty file", [&] { test::write_file(at, ""); }, 64, Links::Follow, true, "", 0},
      {"exactly at the limit", [&] { test::write_file(at, "12345678"); }, 8, Links::Follow, true, "12345678", 0},
      {"one byte over", [&] { test::write_file(at, "123456789"); }, 8, Links::Follow, false, "larger than 8 bytes",
       EFBIG},
      {"nothing", [] {}, 64, Links::Follow, false, "No such file or directory", ENOENT},
      {"below a file", [&] { test::write_file(dir.path() / "f", "x"); }, 64, Links::Follow, false, "Not a directory",
       ENOTDIR},
      {"a folder", [&] { fs::create_directory(at); }, 64, Links::Follow, false, "not a regular file", 0},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 64, Links::Follow, false,
       "not a regular file", 0},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); }, 1 << 20, Links::Follow, false,
       "not a regular file", 0},
      {"a terminal", [&] { fs::create_symlink(terminal, at); }, 64, Links::Follow, false, "not a regular file", 0},
      {"a link loop", [&] { fs::create_symlink(at, at); }, 64, Links::Follow, false,
       "Too many levels of symbolic links", ELOOP},
      {"a 2 GB sparse file",
       [&] {
         // An empty file grown without writing data: 2 << 30 is 2147483648 bytes, far over the 64
         // << 20 = 67108864 limit, so the reader must refuse on size rather than read zeros.
         test::write_file(at, "");
         fs::resize_file(at, std::uintmax_t{2} << 30);
       },
       64 << 20, Links::Follow, false, "larger than 67108864 bytes", EFBIG},
      {"a link to a file, followed",
       [&] {
         test::write_file(dir.path() / "target", "through");
         // A relative target, resolved against the link's own folder, so it reaches dir/target.
         fs::create_symlink("target", at);
       },
       64, Links::Follow, true, "through", 0},
      {"a link to a file, not followed",
       [&] {
         // The same link read with Links::NoFollow is refused as a link and reported with ELOOP.
         test::write_file(dir.path() / "target", "through");
         fs::create_symlink("target", at);
       },
       64, Links::NoFollow, false, "a link, not a file", ELOOP},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so a pipe, loop or link one case made is gone before
    // the next.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.make();
    // "below a file" reads dir/f/it, whose parent is a regular file, which gives ENOTDIR; every
    // other case reads at.
    const fs::path path = std::string(c.what) == "below a file" ? dir.path() / "f" / "it" : at;
    const Outcome got = read_within_a_minute(path, c.limit, c.links);
    ASSERT_TRUE(got.answered) << c.what << ": still reading after a minute";
    EXPECT_EQ(got.ok, c.ok) << c.what << ": " << got.text;
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.code, c.code) << c.what;
  }
  ::close(pty);
}

// A file larger than the first guess, as /proc's files (size 0) are.
TEST(ReadWholeFile, FilesThatSayTheyAreEmpty) {
  // /proc files say their size is 0, so the reader must keep reading past its first guess; 1 MiB
  // holds this one.
  auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  // A 16-byte limit is below the file's real length, so the read fails with EFBIG although the
  // file claims 0 bytes.
  auto tiny = read_whole_file("/proc/self/status", 16);
  EXPECT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error_code(), EFBIG);
}

}  // namespace
}  // namespace hub
