// libcurl, opened with dlopen at the first request rather than linked: the library and its TLS,
// HTTP/2, IDN, Kerberos and LDAP libraries are most of what a start would otherwise load and bind
// before its first answer. The HTTP client calls libcurl only through this table.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace velmora {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The library the program uses, by its soname (the dynamic loader's search finds it).
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// Opens `file`, finds every function of the table and runs libcurl's global set-up, once per file name
// for the life of the process (the library is never closed: its global state stays set up). Fails with
// "could not load <file>: <the loader's reason>", "<file> has no <function>" or "<file>: global
// set-up failed: <libcurl's text>", the same failure for every later call with that name.
Result<const CurlLibrary*> load_curl_library(const char* file);

// The system's libcurl (kCurlLibraryFile), loaded by the first caller from any thread.
inline Result<const CurlLibrary*> curl_library() { return load_curl_library(kCurlLibraryFile); }

}  // namespace velmora
