// A library that starts a thread of its own with a plain pthread_create, as
// Qt and other libraries do, for the crash helper to fail on.
#include <pthread.h>

namespace {

struct Job {
  void (*fn)(void*);
  void* arg;
};

void* run(void* job) {
  const Job j = *static_cast<Job*>(job);
  j.fn(j.arg);
  return nullptr;
}

}  // namespace

// Runs fn(arg) on a new thread and waits for it.
extern "C" int crash_threads_run(void (*fn)(void*), void* arg) {
  Job job{fn, arg};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run, &job) != 0) return -1;
  return pthread_join(thread, nullptr);
}
