#pragma once
// libcurl, loaded when a request first needs it instead of linked: mapping it
// and the libraries it pulls in (TLS, Kerberos, LDAP, ssh …) would otherwise
// come before main, on the way to the window's first frame. The header still
// gives the types and constants; the functions come from this table.
#include <curl/curl.h>

#include <chrono>

#include "base/result.h"

namespace hub {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library's file name: "libcurl.so.4"; a test build (HUB_TEST_OVERRIDES)
// takes VANTREL_HUB_CURL_LIBRARY instead when it is set.
const char* curl_library_name();

// Loads libcurl and runs curl_global_init, once per process; every call
// after the first gives the first one's answer (a call made while another
// thread loads waits for it). Blocks for as long as the loading takes, so
// only the threads that make requests call it. The error: "libcurl.so.4
// could not be loaded: <the loader's reason>". The library is never unloaded.
const Result<const CurlApi*>& curl_library();

// Start-up holds the loading back until the window's first frame is out:
// loading holds the dynamic loader's locks for some 20 ms, and the window's
// thread takes them too (to start a thread, to load a plug-in). While held,
// curl_library() waits for release_curl_library(), at most until `limit`
// after the hold. Releasing twice, or without a hold, does nothing.
void hold_curl_library(std::chrono::milliseconds limit);
void release_curl_library();

// The program is ending: a load that has not begun never will (curl_library()
// then fails with "<name> could not be loaded: the program is ending"), and a
// load under way is waited for, so that libcurl's and OpenSSL's set-up never
// runs beside the exit handlers. Call last, just before main returns.
void drop_curl_library();

}  // namespace hub
