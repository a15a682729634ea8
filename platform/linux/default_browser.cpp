// The default browser on Linux: xdg-open started detached through the process runner, with the
// address as its only argument, so no shell ever reads it.
#include "platform/default_browser.h"

#include <curl/curl.h>

#include <memory>
#include <string>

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

Status open_in_default_browser(std::string_view url) {
  if (!is_browser_url(url)) return Error("only http and https addresses can be opened in the browser");
  ProcessRequest request;
  request.program = "xdg-open";
  request.args = {std::string(url)};
  return process_runner().spawn_detached(request);
}

}  // namespace velmora::platform
