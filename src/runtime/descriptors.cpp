/*
 * raise_descriptor_limit records the starting limit and lifts the soft limit to the hard one;
 * restore_started_descriptor_limit puts it back only after a successful raise.
 */
#include "runtime/descriptors.h"

#include <sys/resource.h>

#include <limits>

namespace hub {
namespace {

// Written once at start, before any other thread runs; read after forks.
rlimit started_limit{};
bool raised = false;

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  // When the soft limit already equals the hard one, `raised` stays false and restoring does
  // nothing.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  started_limit = limit;
  limit.rlim_cur = limit.rlim_max;
  raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void restore_started_descriptor_limit() {
  if (raised) (void)::setrlimit(RLIMIT_NOFILE, &started_limit);
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // 1024 is the answer when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

}  // namespace hub
