#pragma once
// What a crash report says about the code: the loaded images (with their
// build ids) and the stack frames.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash/envelope.h"

namespace hub::crash {

inline constexpr int max_frames = 128;

// The images of this process as the dynamic loader sees them, the program
// first: ELF objects only, one per object, covering its loaded segments.
json loaded_images();

// A signal handler cannot read ELF notes safely, so the images and their
// build ids are kept ready, written out as text lines, before any crash.
// Made at set-up; the sending thread calls refresh_image_table() every second,
// and it does its work only when libraries have come or gone since.
void make_image_table();
void refresh_image_table();
// Async-signal-safe: writes the prepared lines ("image <addr> <size> <build id
// or -> <path>") to `fd`.
void write_image_table(int fd);
// Async-signal-safe: whether `addr` lies in one of the prepared images.
bool in_loaded_image(std::uintptr_t addr);
// The images of a report's "image" lines, as loaded_images() gives them.
json images_from_table_lines(const std::vector<std::string>& lines);
// The ELF objects of a copy of /proc/<pid>/maps that `known` lacks (loaded too
// shortly before the crash for the table), read from their files at the next
// start, and only while a file is still the one that was mapped (same device
// and inode).
json images_missing_from(const std::string& maps, const json& known);

// The service's ids of a GNU build id: code_id is the build id in hex,
// debug_id its first 16 bytes read as a little-endian GUID.
std::string code_id_of(std::string_view build_id);
std::string debug_id_of(std::string_view build_id);

// One line of backtrace_symbols: "module(symbol+0x1f) [0x55d0c0de]".
json frame_from_symbol_line(const std::string& line);
// Innermost last, as the service expects.
json frames_in_service_order(json frames);
// The calling thread's stack without its innermost `skip` frames, of which
// this function's own is the first.
json current_stack_frames(int skip);

}  // namespace hub::crash
