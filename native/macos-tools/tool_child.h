#pragma once
// Shared by the stand-ins: a child they start ends with them. Called in the
// child between fork and exec; the stand-in may already be gone by then, in
// which case the child ends at once.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

inline void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);
}
