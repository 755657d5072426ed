#pragma once
// Crash reporting: warnings and errors become events, info lines breadcrumbs,
// and fatal errors (an uncaught exception, a fatal signal) reports with their
// stack trace. Sent by a client of our own, on its own thread and connection.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/logging.h"

namespace hub::crash {

// Kept by the entry point until shutdown; close() sends what is pending.
class Guard {
 public:
  virtual ~Guard() = default;
  // Sends pending events, waiting at most 2 s.
  virtual void close() = 0;
};

// Creates the process-wide client with `release` as the release name and the
// project address of the build (none: crash reporting is off).
std::unique_ptr<Guard> init(std::string_view release);
// The same with an explicit project address; empty turns reporting off.
std::unique_ptr<Guard> init_with(std::string_view release, std::string_view dsn);

// The forwarder that logging offers every event to.
log::Forwarder log_forwarder();

inline constexpr const char* environment_env_var = "SENTRY_ENVIRONMENT";
// The environment variable's value when set, not empty and valid UTF-8,
// else "production".
std::string environment_from_env();

}  // namespace hub::crash
