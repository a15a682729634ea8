// What the parts of the GTK shell share: the shell's inner state with its main-thread queue, and small
// helpers. Private to platform/gtk.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_bridge.h"
#include "platform/process_restart.h"
#include "platform/shell_operations.h"

namespace velmora::platform {

// Compact and without ASCII escapes. Invalid UTF-8 is replaced with U+FFFD, where the default
// handler would throw.
inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
// failing.
inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Clamps before the cast, since converting an out-of-range double is undefined: 3e9 becomes
// 2147483647. Halves round away from zero, so -2.5 gives -3.
inline int32_t clamp_to_i32(double v) {
  return static_cast<int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

// The lower bound is 1, not 0: 0.4 rounds to 0 and comes out as 1.
inline uint32_t clamp_to_u32(double v) {
  return static_cast<uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0));
}

inline Error shell_stopped() { return Error("the window shell has stopped"); }

inline void warn(const std::string& text) { std::fprintf(stderr, "window shell: %s\n", text.c_str()); }

// Runs a callback of the program from inside a GTK signal: nothing may unwind into C code.
template <class Fn>
inline void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    warn(std::string(what) + " failed: " + e.what());
  } catch (...) {
    warn(std::string(what) + " failed");
  }
}

// Turns GDK's logical pixels into physical ones: a monitor 1920 wide at scale 2 is reported as
// 3840 wide, and its origin is multiplied likewise.
inline Monitor monitor_of(GdkMonitor* monitor, int index) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  auto physical = [scale](const GdkRectangle& r) {
    // A negative size becomes 0 before the cast, which would otherwise wrap it to a huge unsigned
    // number.
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<uint32_t>(std::max(0, r.width) * scale),
                         static_cast<uint32_t>(std::max(0, r.height) * scale)}};
  };
  const char* model = gdk_monitor_get_model(monitor);
  // The model can be null or empty; the monitor at index 1 is then named "monitor-1".
  std::string name = model && *model ? model : "monitor-" + std::to_string(index);
  return Monitor{std::move(name), physical(geometry), physical(work), static_cast<double>(scale)};
}

inline std::optional<Monitor> find_monitor(GdkDisplay* display, GdkMonitor* wanted) {
  if (!wanted) return std::nullopt;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == wanted) return monitor_of(wanted, i);
  // A monitor no longer in the list is still described; index 0 matters only if it has no model
  // name.
  return monitor_of(wanted, 0);
}

class GtkShellWindow;

class GtkShellWindow;

// Two locks divide the state: mutex covers the windows, handlers and tray settings, queue_mutex
// the queue and the loop's flags. Program callbacks are copied under the lock and called after it
// is released, so that they can call back into the shell. The GTK and WebKit pointers are released
// in teardown.
struct GtkShell::Inner : std::enable_shared_from_this<GtkShell::Inner> {
  GtkShell* self = nullptr;
  GtkShellOptions options;
  std::thread::id main_thread;
  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* default_icon = nullptr;

  // Windows and handlers; the list changes on the main thread only.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  CommandHandler command_handler;
  std::function<void(Shell&)> quit_handler;
  // Set once by build_tray and not cleared by teardown.
  bool tray_created = false;
  TrayConfig tray;

  // Tray widgets and listener ids: main thread only.
  GtkStatusIcon* tray_icon = nullptr;
  GtkWidget* tray_menu = nullptr;
  int64_t next_listener_id = 1;
  std::unique_ptr<ShellOperations> operations;

  // The main-thread queue and the loop's state.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // Non-null while a drain is scheduled, so many posts share one source. drain clears it under the
  // lock that empties the queue, so the next post schedules a new one.
  GSource* drain_source = nullptr;
  GSource* quit_source = nullptr;
  // Set by exit: the loop is to end, but tasks are still accepted. Only stopped, set by teardown,
  // makes post refuse them.
  bool stopping = false;
  bool stopped = false;
  bool torn_down = false;
  int exit_code = 0;
  bool restart = false;
  // Used by run and teardown on the main thread, without the lock.
  std::vector<guint> signal_sources;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  std::string page_origin() const { return options.page_scheme + "://localhost"; }
  // Ends in a slash, unlike page_origin.
  std::string asset_origin() const { return options.asset_scheme + "://localhost/"; }

  // The main-thread queue (gtk_main_queue.cpp).
  bool post(std::function<void()> fn);
  bool run_or_post(std::function<void()> fn);
  void drain();
  // Runs fn on the main thread and waits for its result.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    // Posting and waiting here would block the one thread that runs the queue. For the same reason
    // the main thread must not wait for a thread that is inside call.
    if (on_main_thread()) {
      {
        std::lock_guard lock(queue_mutex);
        if (stopped) return shell_stopped();
      }
      return fn();
    }
    // std::function needs a copyable closure and a promise can only be moved, so it is held by a
    // shared_ptr.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return shell_stopped();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return shell_stopped();  // the loop ended before the task ran
    }
  }

  std::shared_ptr<GtkShellWindow> find(std::string_view label) const;
  Result<std::shared_ptr<GtkShellWindow>> build_window(const WindowConfig& config);
  void emit_now(const std::string& event, const std::string& payload_text, const std::optional<std::string>& only);
  void handle_call(GtkShellWindow& caller, const std::string& message);
  std::optional<Result<std::string>> event_operation(GtkShellWindow& caller, const std::string& name,
                                                     const nlohmann::json& args);
  Status build_tray(const TrayConfig& config);
  void teardown();
};

// The page and asset protocols (gtk_uri_schemes.cpp).
void serve_page_request(WebKitURISchemeRequest* request, gpointer data);
void serve_asset_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace velmora::platform
