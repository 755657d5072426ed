// The command users run: it holds SIGTERM and SIGINT back and runs the
// program proper (vantrel-hub-program beside it) in its place, so a logout
// or a Ctrl+C that comes while the dynamic loader still maps the program's
// libraries waits for the program's handlers instead of killing it. Linked
// statically: nothing is loaded before the signals are held.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char program_name[] = "vantrel-hub-program";

#if defined(__x86_64__)
// The entry point (-e hub_entry): holds the signals back with the process's
// very first instructions, before the C library sets itself up, then goes
// on to the C library's own entry with the registers it expects (%rdx holds
// the loader's finaliser, %rsp the arguments).
__asm__(
    ".text\n"
    ".globl hub_entry\n"
    ".type hub_entry, @function\n"
    "hub_entry:\n"
    "  mov %rdx, %r12\n"
    "  mov $14, %eax\n"   // rt_sigprocmask
    "  xor %edi, %edi\n"  // SIG_BLOCK
    "  lea hub_held_signals(%rip), %rsi\n"
    "  xor %edx, %edx\n"
    "  mov $8, %r10d\n"
    "  syscall\n"
    "  mov %r12, %rdx\n"
    "  jmp _start\n"
    ".section .rodata\n"
    ".balign 8\n"
    "hub_held_signals:\n"
    "  .quad (1 << (15 - 1)) | (1 << (2 - 1))\n"  // SIGTERM, SIGINT
    ".text\n");
#endif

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
