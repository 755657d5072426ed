#include "crash/fatal.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "crash/client.h"
#include "crash/images.h"
#include "crash/thread_stacks.h"

namespace hub::crash {

namespace fs = std::filesystem;

namespace {

// What the signal handler needs is prepared here, so that it only has to
// make async-signal-safe calls.

constexpr size_t path_capacity = 4096;
char g_crash_prefix[path_capacity];  // "<crash dir>/crash-"
char g_crash_header[1024];           // release and environment lines
char g_crash_event_line[64];         // "event_id=<id>": one report per process, its id fixed now
std::terminate_handler g_previous_terminate = nullptr;
constexpr int fatal_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

size_t put(char* buf, size_t pos, size_t cap, const char* s) {
  while (*s && pos + 1 < cap) buf[pos++] = *s++;
  buf[pos] = 0;
  return pos;
}

size_t put_number(char* buf, size_t pos, size_t cap, unsigned long long v, int base) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v && n < 32);
  while (n > 0 && pos + 1 < cap) buf[pos++] = digits[--n];
  buf[pos] = 0;
  return pos;
}

void write_all(int fd, const char* data, size_t size) { (void)hub::write_all(fd, std::string_view(data, size)); }

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

void write_number_line(int fd, const char* key, unsigned long long v, int base) {
  char line[96];
  size_t pos = put(line, 0, sizeof line, key);
  if (base == 16) pos = put(line, pos, sizeof line, "0x");
  pos = put_number(line, pos, sizeof line, v, base);
  pos = put(line, pos, sizeof line, "\n");
  write_all(fd, line, pos);
}

// The frames the unwinder has read so far, kept where the handler finds them
// when a fault inside the unwinder cuts it short.
constexpr int unwound_capacity = max_frames + 8;
void* g_unwound[unwound_capacity];
volatile sig_atomic_t g_unwound_count = 0;
// The thread unwinding inside the handler, and where its fault goes on.
std::atomic<pid_t> g_unwinding{0};
sigjmp_buf g_unwind_escape;
// A pipe that reads memory that may not be mapped: write() says EFAULT
// instead of faulting.
int g_probe[2] = {-1, -1};

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void*) {
  if (g_unwound_count >= unwound_capacity) return _URC_END_OF_STACK;
  int exact = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &exact);
  if (ip == 0 && !exact) return _URC_END_OF_STACK;  // the outermost frame's caller: none
  // A caller's entry is its return address, which may already belong to the
  // next function; one byte back lies inside the call. The frame the signal
  // struck is exact.
  g_unwound[g_unwound_count] = reinterpret_cast<void*>(exact || ip == 0 ? ip : ip - 1);
  g_unwound_count = g_unwound_count + 1;
  return _URC_NO_REASON;
}

// The frames from the handler outwards, as far as the unwinder gets: a fault
// while it reads the stack (it reads the code at the pc, which may be
// unmapped) ends the walk, and what it had read stays.
void unwind_frames() {
  g_unwound_count = 0;
  sigset_t faults, before;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  g_unwinding.store(this_thread_id());
  if (sigsetjmp(g_unwind_escape, 1) == 0) {
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    _Unwind_Backtrace(collect_frame, nullptr);
  }
  g_unwinding.store(0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The word at `at`, read without faulting.
bool read_word(std::uintptr_t at, std::uintptr_t& out) {
  if (g_probe[1] < 0) return false;
  if (::write(g_probe[1], reinterpret_cast<const void*>(at), sizeof out) != static_cast<ssize_t>(sizeof out))
    return false;
  return ::read(g_probe[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

#if defined(__x86_64__)
using RegisterSlot = greg_t;
#else
using RegisterSlot = long;
#endif

// The registers of the interrupted code that the report starts from, and
// where the context keeps them.
struct Registers {
  std::uintptr_t pc = 0, sp = 0;
  RegisterSlot* pc_slot = nullptr;
  RegisterSlot* sp_slot = nullptr;
};

Registers registers_of(void* context) {
  Registers r;
#if defined(__x86_64__)
  if (auto* uc = static_cast<ucontext_t*>(context)) {
    r.pc_slot = &uc->uc_mcontext.gregs[REG_RIP];
    r.sp_slot = &uc->uc_mcontext.gregs[REG_RSP];
    r.pc = static_cast<std::uintptr_t>(*r.pc_slot);
    r.sp = static_cast<std::uintptr_t>(*r.sp_slot);
  }
#endif
  return r;
}

// Writes the report of a fatal signal for the next start to send: the
// network cannot be used safely from inside the handler. What the signal's
// own context says comes first (the signal, the address, the faulting pc
// and, for a call through a bad pointer, the caller), then the frames the
// unwinder adds: a fault while unwinding costs those frames, not the report.
__attribute__((noinline)) void write_signal_report(int sig, siginfo_t* info, void* context) {
  char path[path_capacity + 64];
  size_t pos = put(path, 0, sizeof path, g_crash_prefix);
  pos = put_number(path, pos, sizeof path, static_cast<unsigned long long>(time(nullptr)), 10);
  pos = put(path, pos, sizeof path, "-");
  pos = put_number(path, pos, sizeof path, static_cast<unsigned long long>(getpid()), 10);
  put(path, pos, sizeof path, ".crash");
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_str(fd, "vantrel-crash 2\n");
  write_str(fd, g_crash_header);
  write_number_line(fd, "time=", static_cast<unsigned long long>(time(nullptr)), 10);
  write_number_line(fd, "signal=", static_cast<unsigned long long>(sig), 10);
  write_str(fd, g_crash_event_line);
  int code = info ? info->si_code : 0;
  write_number_line(fd, code < 0 ? "code=-" : "code=", static_cast<unsigned long long>(code < 0 ? -code : code), 10);
  const std::uintptr_t address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  write_number_line(fd, "address=", address, 16);

  Registers regs = registers_of(context);
  // The code at the pc could not be fetched: a jump or a call to where no
  // code is. After a call the caller's return address is at the stack's top.
  const bool no_code_at_pc = regs.pc_slot && code > 0 && (sig == SIGSEGV || sig == SIGBUS) && address == regs.pc;
  std::uintptr_t caller = 0;
  const bool called = no_code_at_pc && read_word(regs.sp, caller) && in_loaded_image(caller);
  write_str(fd, "frames\n");
  if (regs.pc_slot) {
    void* from_context[2] = {reinterpret_cast<void*>(regs.pc), reinterpret_cast<void*>(caller - 1)};
    backtrace_symbols_fd(from_context, called ? 2 : 1, fd);
  }

  // The unwinder starts from the signal's context: after a call through a
  // bad pointer, from the caller, as if the call had returned.
  if (called) {
    *regs.pc_slot = static_cast<RegisterSlot>(caller);
    *regs.sp_slot = static_cast<RegisterSlot>(regs.sp + sizeof(std::uintptr_t));
  }
  unwind_frames();
  if (called) {
    *regs.pc_slot = static_cast<RegisterSlot>(regs.pc);
    *regs.sp_slot = static_cast<RegisterSlot>(regs.sp);
  }
  // The handler's own frames and the signal trampoline come first: the
  // trace starts where the signal struck.
  const int n = g_unwound_count;
  const std::uintptr_t struck = called ? caller : regs.pc;
  int first = n > 3 ? 3 : n;
  for (int i = 0; regs.pc_slot && i < n && i < 8; ++i)
    if (reinterpret_cast<std::uintptr_t>(g_unwound[i]) == struck) {
      first = i;
      break;
    }
  // There the caller's entry is its return address too.
  if (called && first < n && reinterpret_cast<std::uintptr_t>(g_unwound[first]) == caller)
    g_unwound[first] = reinterpret_cast<void*>(caller - 1);
  write_str(fd, "unwound\n");
  if (n > first) backtrace_symbols_fd(g_unwound + first, n - first, fd);

  write_str(fd, "images\n");
  write_image_table(fd);
  // For objects loaded too shortly before the crash to be in the table: the
  // next start reads them from their files.
  write_str(fd, "maps\n");
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(maps, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      write_all(fd, buf, static_cast<size_t>(got));
    }
    ::close(maps);
  }
  ::close(fd);
}

// One report per process, written by the first thread that fails (a fatal
// signal or an uncaught exception); the process then ends with its signal.
// A thread that fails while that report is being written waits for it,
// instead of ending the process with the report half written.
std::atomic<pid_t> g_reporter{0};          // the thread writing or done writing the report
std::atomic<int> g_first_signal{SIGABRT};  // an uncaught exception ends with an abort

// True for the first thread to fail, false for the reporter failing again;
// any other thread stays here until the process ends.
bool claim_report() {
  const pid_t self = this_thread_id();
  pid_t none = 0;
  if (g_reporter.compare_exchange_strong(none, self)) return true;
  if (none == self) return false;
  // Another thread's report: wait while it is written and that thread ends
  // the process. Bounded, so that a reporter stuck in its report cannot keep
  // the process alive: then this thread ends it, with the first signal.
  timespec left{30, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
  const int sig = g_first_signal.load();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

__attribute__((noinline)) void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  // A fault in the unwinder: the report goes on without the frames it had
  // yet to read.
  if (info && info->si_code > 0 && g_unwinding.load() == this_thread_id()) siglongjmp(g_unwind_escape, 1);
  // The reporter failing again (an abort after an uncaught exception, or a
  // fault in this handler) ends the process at once.
  if (claim_report()) {
    g_first_signal.store(sig);
    write_signal_report(sig, info, context);
  }
  // Then the normal crash: the default action, once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

std::optional<fs::path> write_pending_envelope(const std::string& body) {
  if (!*g_crash_prefix) return std::nullopt;
  std::string path =
      std::string(g_crash_prefix) + std::to_string(time(nullptr)) + "-" + std::to_string(getpid()) + ".envelope";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  write_all(fd, body.data(), body.size());
  ::close(fd);
  return fs::path(path);
}

void on_terminate() {
  if (g_client && claim_report()) {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    if (auto* t = abi::__cxa_current_exception_type()) {
      type = demangle(t->name());
      value.clear();
      try {
        throw;
      } catch (const std::exception& e) { value = e.what(); } catch (...) {
      }
    }
    Client& c = *g_client;
    json event = c.base_event(epoch_seconds(std::chrono::system_clock::now()), "fatal");
    // The trace starts at the handler's caller: the frames of the stack
    // walk and of this handler are left out.
    event["exception"] = {
        {"values", json::array({{{"type", clean(type)},
                                 {"value", clean(value)},
                                 {"mechanism", {{"type", "panic"}, {"handled", false}}},
                                 {"stacktrace",
                                  {{"frames", current_stack_frames(2)}, {"instruction_addr_adjustment", "none"}}}}})}};
    // Without them when the failing thread holds the client's lock itself.
    if (auto crumbs = c.try_breadcrumb_values(); crumbs && !crumbs->empty())
      event["breadcrumbs"] = {{"values", std::move(*crumbs)}};
    event["debug_meta"] = {{"images", loaded_images()}};
    std::string body = envelope_of(event);
    // On disk first: the report survives when sending cannot finish before
    // the process ends. The sending thread removes the file after its tries.
    auto file = write_pending_envelope(body);
    if (c.try_enqueue({std::nullopt, body, file})) (void)c.flush(flush_limit);
  }
  // The normal output for an uncaught exception follows.
  if (g_previous_terminate) g_previous_terminate();
  else std::abort();
}

}  // namespace

bool prepare_crash_dir() {
  auto support = app_support_dir();
  if (!support) return false;
  fs::path dir = *support / "crashes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string prefix = (dir / "crash-").string();
  if (prefix.size() + 1 > path_capacity) return false;
  std::memcpy(g_crash_prefix, prefix.c_str(), prefix.size() + 1);
  return true;
}

void install_fatal_handlers(const Client& c) {
  std::string header = "release=" + c.release() + "\nenvironment=" + c.environment() + "\n";
  if (header.size() >= sizeof g_crash_header) header = "release=" + c.release().substr(0, 100) + "\n";
  std::memcpy(g_crash_header, header.c_str(), header.size() + 1);
  std::string event_line = "event_id=" + new_event_id() + "\n";
  std::memcpy(g_crash_event_line, event_line.c_str(), event_line.size() + 1);
  make_image_table();

  // backtrace() loads its unwinder on first use, and the unwinder finds its
  // tables on first use; do both now, not in a handler.
  void* warm[4];
  (void)backtrace(warm, 4);
  unwind_frames();
  if (g_probe[0] < 0 && ::pipe2(g_probe, O_CLOEXEC | O_NONBLOCK) != 0) g_probe[0] = g_probe[1] = -1;

  // A stack overflow leaves no stack to run the handler on: this thread gets
  // one here, every later thread as it starts.
  keep_signal_stack_on_this_thread();

  // While the handler runs, the other fatal signals wait on its thread: a
  // fault inside the handler then ends the process at once.
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatal_signals) sigaddset(&sa.sa_mask, sig);
  for (int sig : fatal_signals) sigaction(sig, &sa, nullptr);

  g_previous_terminate = std::set_terminate(on_terminate);
}

std::optional<fs::path> crash_dir() {
  if (!*g_crash_prefix) return std::nullopt;
  return fs::path(g_crash_prefix).parent_path();
}

}  // namespace hub::crash
