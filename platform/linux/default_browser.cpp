// The default browser on Linux: xdg-open started detached through the process runner, with the
// address as its only argument, so no shell ever reads it.
#include "platform/default_browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/os_error.h"
#include "base/process_runner.h"
#include "base/url.h"

namespace velmora::platform {

bool is_browser_url(std::string_view url) {
  // The authority must follow "//" directly: "https:///x" or "http:x" would make a browser guess a host.
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://" || url.size() <= colon + 3 ||
      url[colon + 3] == '/')
    return false;
  // Control characters are refused rather than cleaned away as a browser would; blanks are left to it.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  auto parsed = parse_web_url(url);
  return parsed.ok() && (parsed->scheme == "http" || parsed->scheme == "https");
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
