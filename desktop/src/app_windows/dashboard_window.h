// The dashboard window: one window labelled `dashboard`, built at the first open with the wanted route
// in an initialization script, and told to navigate on every later open. Closing it only hides it, so
// the page and its state stay alive.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/shell.h"

namespace velmora::desktop {

inline constexpr const char* kDashboardWindowLabel = "dashboard";
inline constexpr const char* kDashboardPage = "react-app/index.html";
inline constexpr const char* kDefaultDashboardRoute = "/app/dashboard";

// The route as a JSON string literal; fails on text that is not UTF-8.
Result<std::string> dashboard_route_literal(std::string_view route);
// "window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = <literal>;"
std::string dashboard_initial_route_script(std::string_view route_literal);
// Calls the page's navigation function when it has one, else sets the location hash.
std::string dashboard_navigation_script(std::string_view route_literal);

// Builds the window (label, route) or reuses it; the error text of a failed build or navigation.
Status open_dashboard_window(platform::Shell& app, const std::string& label, const std::string& route);

// Command open_dashboard_route: opens the dashboard at `route`, then hides the widget.
Status open_dashboard_route(platform::Shell& app, const std::string& route);

// A close request hides the window (logged with its label); nothing else does anything.
void handle_dashboard_window_event(platform::Window& window, const std::string& label, platform::WindowEvent& event);

}  // namespace velmora::desktop
