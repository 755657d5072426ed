#pragma once
// Fatal errors: a fatal signal writes its report to the crash folder for the
// next start to send; an uncaught exception is sent at once and kept on disk
// until it has been.
#include <filesystem>
#include <optional>

namespace hub::crash {

class Client;

// Makes the crash folder (private to the user) and remembers it; false when
// there is none.
bool prepare_crash_dir();
// The crash folder, once prepare_crash_dir has made it.
std::optional<std::filesystem::path> crash_dir();

// The signal handlers and the terminate handler, with what they need
// prepared beforehand.
void install_fatal_handlers(const Client& c);

}  // namespace hub::crash
