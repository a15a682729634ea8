// Web pages opened in the user's default browser from the front end: a full address, or a route of
// the service's web site under the backend base URL.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::desktop {

// The base URL followed by the route, with "/" put in front of a route that is empty or lacks one.
std::string web_url_for_route(std::string_view base_url, std::string_view route);

// Logs the opening (the address itself is not logged) and hands the address to the browser.
Status open_external_url(std::string_view url);

// Logs the route as received and opens it under the backend base URL.
Status open_external_web_route(std::string_view base_url, std::string_view route);

}  // namespace velmora::desktop
