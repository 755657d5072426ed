#include "crash/thread_stacks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

namespace hub::crash {

namespace {

// Room for the handler, the unwinder it runs and a fault inside that (which
// the handler survives), with sanitizers' larger frames too. Mapped, not
// touched: a thread that never fails costs no memory for it.
constexpr std::size_t signal_stack_size = 256 * 1024;

// A signal stack with an inaccessible page below it, so that a handler that
// ran out of it faults instead of writing over what lies beneath.
class SignalStack {
 public:
  SignalStack() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = std::max<std::size_t>(signal_stack_size, static_cast<std::size_t>(SIGSTKSZ));
    void* at = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    ::mprotect(at, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(at) + page;
    ss.ss_size = size;
    if (::sigaltstack(&ss, &previous_) != 0) {
      ::munmap(at, size + page);
      return;
    }
    mapping_ = at;
    mapping_size_ = size + page;
  }
  // The stack that was there before (a sanitizer's, say) comes back, and its
  // owner frees it.
  ~SignalStack() {
    if (!mapping_) return;
    if (!(previous_.ss_flags & SS_DISABLE)) ::sigaltstack(&previous_, nullptr);
    else {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mapping_, mapping_size_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;
  void keep() { mapping_ = nullptr; }
  bool made() const { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  stack_t previous_{};
};

struct Start {
  void* (*routine)(void*);
  void* arg;
};

// Runs the thread's own start routine on a thread that has its signal stack;
// the stack goes when the routine returns or the thread exits early
// (pthread_exit and cancellation unwind through here).
void* start_with_signal_stack(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  SignalStack stack;
  return start.routine(start.arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn next_pthread_create() {
  static std::atomic<CreateFn> next{nullptr};
  CreateFn fn = next.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

bool keep_signal_stack_on_this_thread() {
  SignalStack stack;
  if (!stack.made()) return false;
  stack.keep();
  return true;
}

}  // namespace hub::crash

// Every thread's creation, whoever asks for it, passes here (see the header).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  const hub::crash::CreateFn create = hub::crash::next_pthread_create();
  if (!create) return EAGAIN;
  auto* start = new (std::nothrow) hub::crash::Start{routine, arg};
  if (!start) return create(thread, attr, routine, arg);
  const int rc = create(thread, attr, hub::crash::start_with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}
