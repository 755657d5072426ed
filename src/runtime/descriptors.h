#pragma once
// How many descriptors the process may hold open. Debian's usual soft limit
// is 1,024 while the hard one is far higher; every transfer of the HTTP
// client holds a few while it runs (its connection, and during the name
// lookup a descriptor pair and a thread of libcurl's resolver).
#include <cstdint>

namespace hub {

// Raises the soft limit to the hard one. Called once at start, before any
// other thread runs; a failure keeps the limit there is.
void raise_descriptor_limit();

// Puts back, in a child between fork and exec, the soft limit the program was
// started with: the tools and applications it starts get the usual limit,
// not the raised one. A system call only; nothing when nothing was raised.
void restore_started_descriptor_limit();

// The soft limit in force now (RLIM_INFINITY as the largest value).
std::uint64_t descriptor_limit();

}  // namespace hub
