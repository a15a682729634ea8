// Opening a web address in the user's default browser (xdg-open, the address as one argument).
#pragma once

#include <string_view>

#include "base/result.h"

namespace velmora::platform {

// True for an absolute http or https address with a host.
bool is_browser_url(std::string_view url);

// The program that opens addresses, looked up on PATH.
inline constexpr const char* kBrowserOpener = "xdg-open";

// Hands an http or https address, unchanged, to the default browser without waiting for it; any
// other text is refused. When the opener cannot be started the system's message with its error
// number is returned ("No such file or directory (os error 2)" when it is missing).
Status open_in_default_browser(std::string_view url);

}  // namespace velmora::platform
