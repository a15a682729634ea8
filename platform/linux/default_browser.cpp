// The default browser on Linux: xdg-open started detached through the process runner, with the
// address as its only argument, so no shell ever reads it.
#include "platform/default_browser.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "base/process_runner.h"

namespace velmora::platform {

bool is_browser_url(std::string_view url) {
  // The authority must follow "//" directly: curl would read "https:///x" or "http:x" as a host.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://" || url.size() <= colon + 3 ||
      url[colon + 3] == '/')
    return false;
  // curl's parser refuses control characters and malformed authorities; blanks are left to the browser.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    std::string s(scheme);
    ok = s == "http" || s == "https";
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

namespace {

// Whether the opener can be started, as the system would say it: no such file when PATH has no
// program of that name, permission denied when the only ones found cannot be run.
Status check_startable(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  bool seen = false;
  for (;;) {
    const size_t end = dirs.find(':');
    std::string dir(dirs.substr(0, end));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return {};
      seen = true;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return os_error(seen ? EACCES : ENOENT);
}

}  // namespace

Status open_in_default_browser(std::string_view url) {
  if (!is_browser_url(url)) return Error("only http and https addresses can be opened in the browser");
  ProcessRequest request;
  request.program = kBrowserOpener;
  VEL_CHECK(check_startable(request.program));
  request.args = {std::string(url)};
  return process_runner().spawn_detached(request);
}

}  // namespace velmora::platform
