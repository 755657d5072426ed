// The settings file: its lines, the files that are not settings, and the
// environment variable above it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "platform/settings.h"
#include "saved_env.h"
#include "temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

// One capture serves the whole test program. Each test calls take() first to drop lines left by
// earlier tests, so every later take() sees only what was logged since the previous call.
test::LogCapture& logs() {
  static test::LogCapture capture;
  return capture;
}

// Flattens a Settings into one string so that each case table compares a single value.
// start_at_login is three-way (unset, on, off); for example, background_mode true with
// start_at_login false gives "background on, login off".
std::string describe(const Settings& s) {
  std::string out = s.background_mode ? "background on" : "background off";
  out += !s.start_at_login ? ", login unset" : *s.start_at_login ? ", login on" : ", login off";
  return out;
}

TEST(SettingsText, LinesThatRead) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "background off, login unset"},
      {"\n\n   \n", "background off, login unset"},
      {"# only a comment\n", "background off, login unset"},
      {"background_mode = on\n", "background on, login unset"},
      {"background_mode=on", "background on, login unset"},
      {"  background_mode\t=\tON  \r\nstart_at_login = off\r\n", "background on, login off"},
      {"start_at_login = yes\nbackground_mode = false\n", "background off, login on"},
      {"background_mode = 1\nstart_at_login = 0\n", "background on, login off"},
      {"\xEF\xBB\xBF"
       "background_mode = true\n",
       "background on, login unset"},
      {"   # indented comment\nbackground_mode = no\n", "background off, login unset"},
  };
  // The cases show that a leading UTF-8 byte-order mark, CRLF endings, tabs, surrounding spaces
  // and upper-case values are all accepted, and that on/off, yes/no, true/false and 1/0 all read
  // as booleans.
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(describe(parsed.value()), c.expected) << c.text;
  }
}

TEST(SettingsText, MalformedLinesNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"background_mode on\n", "line 1: not \"name = value\""},
      {"\nbackgroundmode = on\n", "line 2: unknown setting"},
      {"background_mode = on\nbackground_mode = off\n", "line 2: setting given twice"},
      {"start_at_login = maybe\n", "line 1: the value must be on or off"},
      {"start_at_login =\n", "line 1: the value must be on or off"},
      {"background_mode = on # comment\n", "line 1: the value must be on or off"},
      {"= on\n", "line 1: unknown setting"},
      {std::string("background_mode = on\0\n", 22), "holds NUL bytes: not a text file"},
      {"background_mode = \xC3\x28\n", "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Whatever stands at the settings path, the program runs on with the defaults
// or the file's values, and only a malformed file is worth a warning.
TEST(SettingsFile, WhatStandsThere) {
  test::TempDir dir;
  const fs::path path = dir.path() / "settings.conf";
  // Drops any lines left over before the missing-file check.
  logs().take();

  // A missing file gives the defaults and logs nothing.
  EXPECT_EQ(describe(read_settings_file(path)), "background off, login unset");
  EXPECT_TRUE(logs().take().empty()) << "missing";

  test::write_file(path, "background_mode = on\nstart_at_login = off\n");
  EXPECT_EQ(describe(read_settings_file(path)), "background on, login off");
  EXPECT_TRUE(logs().take().empty());

  test::write_file(path, "");
  EXPECT_EQ(describe(read_settings_file(path)), "background off, login unset");
  EXPECT_TRUE(logs().take().empty()) << "empty";

  struct Bad {
    const char* what;
    std::string content;
    std::string reason;
  } bad[] = {
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "holds NUL bytes: not a text file"},
      {"huge", std::string(settings_file_limit + 1, '#'), "larger than 65536 bytes"},
      {"malformed", "background_mode = on\nbackground = on\n", "line 2: unknown setting"},
  };
  // Each bad file falls back to the defaults and logs exactly one WARN line that names the path
  // and the reason.
  for (const auto& b : bad) {
    test::write_file(path, b.content);
    EXPECT_EQ(describe(read_settings_file(path)), "background off, login unset") << b.what;
    auto lines = logs().take();
    ASSERT_EQ(lines.size(), 1u) << b.what;
    EXPECT_EQ(lines[0], "WARN settings file " + path.string() + ": " + b.reason + "; using the defaults") << b.what;
  }
  // Exactly at the limit the file is read.
  test::write_file(path, "background_mode = on\n" + std::string(settings_file_limit - 21, '\n'));
  // "background_mode = on\n" is 21 bytes, so adding settings_file_limit - 21 newlines makes the
  // file exactly the limit long.
  EXPECT_EQ(describe(read_settings_file(path)), "background on, login unset");
  EXPECT_TRUE(logs().take().empty());

  // Neither a folder nor a named pipe (which would block a plain open) can
  // be read as settings.
  fs::remove(path);
  // A directory at the settings path gives the defaults without a warning.
  fs::create_directory(path);
  EXPECT_EQ(describe(read_settings_file(path)), "background off, login unset");
  fs::remove(path);
  // mkfifo returns 0 once the pipe exists. Reading it must return the defaults instead of waiting
  // for a writer.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(describe(read_settings_file(path)), "background off, login unset");
  fs::remove(path);
  EXPECT_TRUE(logs().take().empty());
  // Every entry was removed above, so an empty folder shows that reading created nothing beside
  // the settings path.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing else is touched";
}

TEST(SettingsFile, LivesUnderApplicationSupportAndTheVariableOverridesIt) {
  test::TempDir home;
  test::SavedEnv env;
  // Pointing HOME at a temporary folder moves settings_path() under it.
  env.set("HOME", home.path().string());
  const fs::path path = home.path() / "Library" / "Application Support" / "VantrelHub" / "settings.conf";
  ASSERT_EQ(settings_path(), path);
  test::write_file(path, "background_mode = on\nstart_at_login = off\n");

  struct Case {
    const char* variable;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, "background on, login off"},     {"", "background on, login off"},
      {"0", "background off, login off"},        {"off", "background off, login off"},
      {"anything", "background off, login off"}, {"YES", "background on, login off"},
  };
  // An unset or empty variable leaves the file's background_mode. Here "YES" turns it on, and "0",
  // "off" and an unrecognised word all turn it off. start_at_login always comes from the file.
  for (const auto& c : cases) {
    if (c.variable) env.set(background_mode_env_var, c.variable);
    else unsetenv(background_mode_env_var);
    EXPECT_EQ(describe(load_settings()), c.expected) << (c.variable ? c.variable : "unset");
  }
  unsetenv(background_mode_env_var);
  test::write_file(path, "junk\n");
  env.set(background_mode_env_var, "on");
  // The junk file falls back to the defaults (login unset), but the variable still turns
  // background mode on.
  EXPECT_EQ(describe(load_settings()), "background on, login unset");
}

}  // namespace
}  // namespace hub
