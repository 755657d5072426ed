#include "runtime/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace hub {

const char* curl_library_name() {
#ifdef HUB_TEST_OVERRIDES
  if (const char* name = std::getenv("VANTREL_HUB_CURL_LIBRARY"); name && *name) return name;
#endif
  return "libcurl.so.4";
}

namespace {

// Never destroyed: a detached sending thread may still wait on it at exit.
struct Hold {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  bool ending = false;
  bool loading = false;
  std::chrono::steady_clock::time_point until;
};
Hold& hold() {
  static Hold& h = *new Hold;
  return h;
}

// Waits for the release (or the hold's limit); false once the program is
// ending. Otherwise the load has begun until load_done().
bool begin_load() {
  Hold& h = hold();
  std::unique_lock lock(h.mutex);
  h.released.wait_until(lock, h.until, [&] { return !h.held || h.ending; });
  if (h.ending) return false;
  h.loading = true;
  return true;
}

void load_done() {
  Hold& h = hold();
  {
    std::lock_guard lock(h.mutex);
    h.loading = false;
  }
  h.released.notify_all();
}

template <class F>
bool resolve(void* library, const char* symbol, F& into) {
  void* address = dlsym(library, symbol);
  if (!address) return false;
  into = reinterpret_cast<F>(address);
  return true;
}

Result<const CurlApi*> load() {
  static CurlApi api;
  const char* name = curl_library_name();
  const auto failed = [name](const char* reason) {
    return make_error(fmt::format("{} could not be loaded: {}", name, reason ? reason : "unknown reason"));
  };
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) return failed(dlerror());
#define HUB_RESOLVE(field) \
  if (!resolve(library, "curl_" #field, api.field)) return failed(dlerror());
  HUB_RESOLVE(global_init)
  HUB_RESOLVE(easy_init)
  HUB_RESOLVE(easy_cleanup)
  HUB_RESOLVE(easy_reset)
  HUB_RESOLVE(easy_setopt)
  HUB_RESOLVE(easy_getinfo)
  HUB_RESOLVE(easy_perform)
  HUB_RESOLVE(easy_strerror)
  HUB_RESOLVE(slist_append)
  HUB_RESOLVE(slist_free_all)
  HUB_RESOLVE(multi_init)
  HUB_RESOLVE(multi_cleanup)
  HUB_RESOLVE(multi_setopt)
  HUB_RESOLVE(multi_add_handle)
  HUB_RESOLVE(multi_remove_handle)
  HUB_RESOLVE(multi_perform)
  HUB_RESOLVE(multi_info_read)
  HUB_RESOLVE(multi_poll)
  HUB_RESOLVE(multi_wakeup)
  HUB_RESOLVE(multi_strerror)
#undef HUB_RESOLVE
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return make_error(fmt::format("{} could not be initialised: {}", name, api.easy_strerror(code)));
  return &api;
}

}  // namespace

const Result<const CurlApi*>& curl_library() {
  static std::once_flag once;
  // Never destroyed, like the hold.
  static Result<const CurlApi*>& loaded = *new Result<const CurlApi*>();
  std::call_once(once, [] {
    if (!begin_load()) {
      loaded = make_error(fmt::format("{} could not be loaded: the program is ending", curl_library_name()));
      return;
    }
    // On a thread of its own that ends at once: what OpenSSL keeps per thread
    // while libcurl initialises it goes with that thread. Kept by the crash
    // sender's thread, which may still run at exit, it would be freed twice
    // (by OpenSSL's exit handler and the thread's end) or never.
    try {
      std::thread([] { loaded = load(); }).join();
    } catch (const std::system_error&) { loaded = load(); }
    load_done();
  });
  return loaded;
}

void hold_curl_library(std::chrono::milliseconds limit) {
  Hold& h = hold();
  std::lock_guard lock(h.mutex);
  h.held = true;
  h.until = std::chrono::steady_clock::now() + limit;
}

void release_curl_library() {
  Hold& h = hold();
  {
    std::lock_guard lock(h.mutex);
    h.held = false;
  }
  h.released.notify_all();
}

void drop_curl_library() {
  Hold& h = hold();
  std::unique_lock lock(h.mutex);
  h.ending = true;
  h.released.notify_all();
  h.released.wait(lock, [&] { return !h.loading; });
}

}  // namespace hub
