#pragma once
// Crash reporting: warnings and errors become events, info lines breadcrumbs.
#include <memory>
#include <string_view>

#include "logging.h"

namespace hub::crash {

// Kept by the entry point until shutdown; close() sends what is pending.
class Guard {
 public:
  virtual ~Guard() = default;
  // Sends pending events, waiting at most 2 s.
  virtual void close() = 0;
};

// Creates the process-wide client with `release` as the release name.
std::unique_ptr<Guard> init(std::string_view release);

// The forwarder that logging offers every event to.
log::Forwarder log_forwarder();

}  // namespace hub::crash
