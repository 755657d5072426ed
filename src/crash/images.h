#pragma once
// What a crash report says about the code: the loaded images (with their
// build ids) and the stack frames.
#include <string>

#include "crash/envelope.h"

namespace hub::crash {

inline constexpr int max_frames = 128;

// The images of this process, the program first.
json loaded_images();
// Images from a copy of /proc/<pid>/maps: each file's lowest mapping and span.
json images_from_maps(const std::string& maps);

// One line of backtrace_symbols: "module(symbol+0x1f) [0x55d0c0de]".
json frame_from_symbol_line(const std::string& line);
// Innermost last, as the service expects.
json frames_in_service_order(json frames);
// The calling thread's stack without its innermost `skip` frames, of which
// this function's own is the first.
json current_stack_frames(int skip);

}  // namespace hub::crash
