// The command users run: it holds SIGTERM and SIGINT back and runs the
// program proper (vantrel-hub-program beside it) in its place, so a logout
// or a Ctrl+C that comes while the dynamic loader still maps the program's
// libraries waits for the program's handlers instead of killing it. Linked
// statically, so main comes microseconds after the exec: nothing is loaded
// before the signals are held.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char program_name[] = "vantrel-hub-program";

int main(int argc, char** argv) {
  (void)argc;
  // Blocked signals stay blocked, and pending ones pending, across exec;
  // the program unblocks them once its handlers are in place.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigprocmask(SIG_BLOCK, &held, NULL);

  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  const char* error = NULL;
  if (n <= 0 || (size_t)n >= sizeof path) {
    error = n < 0 ? strerror(errno) : "path too long";
  } else {
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash || (size_t)(slash + 1 - path) + sizeof program_name > sizeof path) {
      error = "path too long";
    } else {
      memcpy(slash + 1, program_name, sizeof program_name);
      execv(path, argv);
      error = strerror(errno);
    }
  }
  fprintf(stderr, "Error: %s could not be started: %s\n", program_name, error);
  return 1;
}
