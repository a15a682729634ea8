// The two external-link commands; neither touches the widget window.
#include "desktop/src/links/external_links.h"

#include "core/src/log/error_report_log.h"
#include "platform/default_browser.h"

namespace velmora::desktop {

// Builds web addresses and hands them to the default browser. Each opener writes an INFO log entry
// first and drops that entry's own result, so a failed log write does not stop the opening; the
// returned Status is the browser call's.
std::string web_url_for_route(std::string_view base_url, std::string_view route) {
  std::string url(base_url);
  // Base "b" with route "x" gives "b/x", and an empty route gives "b/".
  if (!route.starts_with('/')) url += '/';
  url += route;
  return url;
}

Status open_external_url(std::string_view url) {
  (void)core::append_error_report("INFO", "external.open", "Opening external URL in default browser");
  return platform::open_in_default_browser(url);
}

Status open_external_web_route(std::string_view base_url, std::string_view route) {
  const std::string url = web_url_for_route(base_url, route);
  (void)core::append_error_report("INFO", "external.open", "Opening external web route in default browser", route);
  return platform::open_in_default_browser(url);
}

}  // namespace velmora::desktop
