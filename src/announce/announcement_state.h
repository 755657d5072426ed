#pragma once
// The announcement state file, "announcements.json" in the program's folder:
// the keys of every item met so far and whether the baseline pass is done.
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub::announce {

struct State {
  std::set<std::string> seen;
  bool baseline_done = false;
  bool operator==(const State&) const = default;
};

// ~/Library/Application Support/VantrelHub/announcements.json; the folders
// are created (0777 before the file-creation mask) when missing.
Result<std::filesystem::path> announcements_path();

// State files hold keys: a few thousand take a few hundred KiB.
inline constexpr std::size_t state_file_limit = 4 * 1024 * 1024;

// The state in the file; the default state when there is no path, no
// regular file of at most state_file_limit bytes, or the file does not read
// by the rules of parse_state.
State load_state();

// Writes the state; failures are ignored. The text goes to a temporary file
// beside the old one and is renamed over it, so a write cut short never
// leaves a truncated file behind.
void save_state(const State& state);

// Reads the file's text: an object with "seen" (array of strings) and
// "baseline_done" (boolean), other keys skipped, any key at most once; or an
// array holding the two by position. Anything else, a byte-order mark, text
// that is not UTF-8, or trailing values: the default state.
State parse_state(std::string_view text);

// The file's bytes: two-space indent, "seen" then "baseline_done", no final
// line feed, strings escaped only as JSON requires.
std::string state_json(const State& state);

}  // namespace hub::announce
