// Opening the dashboard window: build once with the initial-route script, navigate afterwards. The
// route always reaches the page as a JSON string literal, so no route can end the string early.
#include "desktop/src/app_windows/dashboard_window.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/src/log/error_report_log.h"
#include "desktop/src/app_windows/widget_window.h"

namespace velmora::desktop {

namespace {

// Opens the dashboard, deciding by label between building a window and reusing one. A new window
// gets its route through a script set before creation; an existing one is navigated by evaluating
// a script, then shown, unminimized and focused. Closing only hides the window, which is what lets
// the next open find it under its label and take the reuse path.
constexpr const char* kTarget = "dashboard.window";

void log_info(std::string_view message, std::string_view details) {
  (void)core::append_error_report("INFO", kTarget, message, details);
}

Status reuse_dashboard_window(platform::Window& window, const std::string& route) {
  log_info("Reusing existing local dashboard window", route);
  // Reuse hands the route over as received: no default, no check.
  auto literal = VEL_TRY(dashboard_route_literal(route));
  // A failed navigation returns here, before the window is shown. The results of the three calls
  // after it are ignored, so they cannot fail the open.
  VEL_CHECK(window.eval(dashboard_navigation_script(literal)));
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
  return {};
}

Status build_dashboard_window(platform::Shell& app, const std::string& label, const std::string& route) {
  log_info("Opening local dashboard window", route);
  // A first open accepts only routes that begin with a slash: /app/x is kept, while an empty route
  // or app/x becomes the default.
  const std::string used = !route.empty() && route.front() == '/' ? route : kDefaultDashboardRoute;
  // Text that is not UTF-8 has no literal; the window is then still built, with the default route
  // written out as a ready-made literal.
  auto literal = dashboard_route_literal(used);
  const std::string script =
      dashboard_initial_route_script(literal.ok() ? literal.value() : std::string("\"/app/dashboard\""));

  log_info("Building local dashboard window", "label=" + label + " url=" + kDashboardPage + " route=" + used);
  platform::WindowConfig config;
  config.label = label;
  config.url = kDashboardPage;
  config.title = "Velmora AI";
  config.inner_size = {1280, 860};
  config.initialization_script = script;
  auto built = app.create_window(config);
  if (!built.ok()) {
    const std::string text = built.error().full();
    (void)core::append_error_report("ERROR", kTarget, "Failed to build dashboard window", text);
    return Error(text);
  }
  log_info("Dashboard window build returned", label);

  // The handler holds a weak pointer so that it does not keep its own window alive; an event
  // arriving after the window is gone is dropped.
  std::weak_ptr<platform::Window> weak = built.value();
  built.value()->on_window_event([weak, label](platform::WindowEvent& event) {
    if (auto w = weak.lock()) handle_dashboard_window_event(*w, label, event);
  });
  log_info("Dashboard window built", "label=" + label + " url=" + kDashboardPage);
  return {};
}

}  // namespace

Result<std::string> dashboard_route_literal(std::string_view route) {
  try {
    // dump() throws on invalid UTF-8, and the catch turns that into an ordinary error for the
    // callers.
    return nlohmann::json(std::string(route)).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::string dashboard_initial_route_script(std::string_view route_literal) {
  return "window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = " + std::string(route_literal) + ";";
}

std::string dashboard_navigation_script(std::string_view route_literal) {
  const std::string literal(route_literal);
  // The argument must already be a JSON literal, since it is pasted unquoted into both branches.
  return "if (window.__VELMORA_DESKTOP_NAVIGATE__) { window.__VELMORA_DESKTOP_NAVIGATE__(" + literal +
         "); } else { window.location.hash = " + literal + "; }";
}

Status open_dashboard_window(platform::Shell& app, const std::string& label, const std::string& route) {
  if (auto existing = app.window(label)) return reuse_dashboard_window(*existing, route);
  return build_dashboard_window(app, label, route);
}

Status open_dashboard_route(platform::Shell& app, const std::string& route) {
  // An error returns before the widget is hidden, so the user is not left without a window.
  VEL_CHECK(open_dashboard_window(app, kDashboardWindowLabel, route));
  hide_widget_window(app);
  return {};
}

void handle_dashboard_window_event(platform::Window& window, const std::string& label, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  // Without this flag the close would go ahead and the page would lose its state.
  event.prevent_close = true;
  (void)window.hide();
  log_info("Dashboard window hidden on close (single window kept alive)", label);
}

}  // namespace velmora::desktop
