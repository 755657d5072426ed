#pragma once
// Copying the recent log files of one folder into a support archive's staging
// folder, large files as their tail, with the totals the summary is made of.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

// A file larger than this is kept as its last this many bytes.
inline constexpr std::uint64_t log_tail_bytes = 5'242'880;
// At most this many files are copied per collection.
inline constexpr std::uint64_t max_log_files = 2'000;

// One place to collect logs from, shown in the archive under `label`.
struct LogSource {
  std::string label;
  std::filesystem::path folder;
};

// The running totals of one collection.
struct LogTally {
  std::vector<std::string> lines;  // one per copied file, in the order copied
  std::vector<std::string> notes;  // distinct, in the order first added
  std::uint64_t copied = 0;
  std::uint64_t bytes = 0;  // content bytes written, truncation headers not counted
  std::uint64_t older = 0;  // left out for their age
};

// "512 B", "1.5 KiB", "5.0 MiB", "1.25 GiB": steps of 1,024.
std::string format_size(std::uint64_t n);

// Appends `note` unless the same text is already there.
void add_note(LogTally& tally, std::string note);

// Copies the log files at the top of the source folder (names ending in
// ".log" or holding ".log.") and every file of its "logs" folder down to two
// folder levels, none older than `cutoff`, into `destination`. Links inside
// the source are neither copied nor followed; hidden names are skipped.
// Blocking; failures become notes in the tally.
void copy_log_tree(const LogSource& source, const std::filesystem::path& destination,
                   std::chrono::system_clock::time_point cutoff, LogTally& tally);

}  // namespace hub
