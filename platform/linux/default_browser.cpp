// The default browser on Linux: xdg-open started detached through the process runner, with the
// address as its only argument, so no shell ever reads it.
#include "platform/default_browser.h"

#include <string>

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

Status open_in_default_browser(std::string_view url) {
  if (!is_browser_url(url)) return Error("only http and https addresses can be opened in the browser");
  ProcessRequest request;
  request.program = "xdg-open";
  request.args = {std::string(url)};
  return process_runner().spawn_detached(request);
}

}  // namespace velmora::platform
