// The GTK 3 + WebKitGTK 4.1 window shell. Everything GTK is touched on the shell's main thread only:
// other threads post their requests to one queue that an idle source drains in order, and wait on a
// promise when they need an answer.
#include "platform/gtk/gtk_shell.h"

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
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "platform/page_bridge.h"
#include "platform/process_restart.h"

namespace velmora::platform {

namespace {

// The bridge's message handler lives in a script world of its own, reachable only from the transport
// that runs in each page's top frame; frames inside a page cannot post to it.
constexpr const char* kMessageHandler = "velmora";
constexpr const char* kBridgeWorld = "velmora-bridge";
constexpr const char* kPostEvent = "__velmora_ipc_post";

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int32_t clamp_to_i32(double v) {
  return static_cast<int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

uint32_t clamp_to_u32(double v) {
  return static_cast<uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0));
}

Error shell_stopped() { return Error("the window shell has stopped"); }

void warn(const std::string& text) { std::fprintf(stderr, "window shell: %s\n", text.c_str()); }

// Runs a callback of the program from inside a GTK signal: nothing may unwind into C code.
template <class Fn>
void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    warn(std::string(what) + " failed: " + e.what());
  } catch (...) {
    warn(std::string(what) + " failed");
  }
}

Monitor monitor_of(GdkMonitor* monitor, int index) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<uint32_t>(std::max(0, r.width) * scale),
                         static_cast<uint32_t>(std::max(0, r.height) * scale)}};
  };
  const char* model = gdk_monitor_get_model(monitor);
  std::string name = model && *model ? model : "monitor-" + std::to_string(index);
  return Monitor{std::move(name), physical(geometry), physical(work), static_cast<double>(scale)};
}

std::optional<Monitor> find_monitor(GdkDisplay* display, GdkMonitor* wanted) {
  if (!wanted) return std::nullopt;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == wanted) return monitor_of(wanted, i);
  return monitor_of(wanted, 0);
}

nlohmann::json monitor_json(const Monitor& m) {
  auto rect = [](const PhysicalRect& r) {
    return nlohmann::json{{"position", {{"x", r.position.x}, {"y", r.position.y}}},
                          {"size", {{"width", r.size.width}, {"height", r.size.height}}}};
  };
  nlohmann::json out = rect(m.bounds);
  out["name"] = m.name;
  out["workArea"] = rect(m.work_area);
  out["scaleFactor"] = m.scale_factor;
  return out;
}

// The page side of the transport: posting dispatches a DOM event that only the bridge world hears.
std::string transport_script(const std::string& asset_origin) {
  return std::string(R"js((function () {
  "use strict";
  var ipc = window.__VELMORA_IPC__ || (window.__VELMORA_IPC__ = {});
  ipc.assetOrigin = )js") +
         dump(nlohmann::json(asset_origin)) + R"js(;
  ipc.post = function (text) {
    document.dispatchEvent(new CustomEvent(")js" + kPostEvent + R"js(", { detail: String(text) }));
  };
})();
)js";
}

std::string bridge_world_script() {
  return std::string(R"js((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.)js") +
         kMessageHandler + R"js(;
  document.addEventListener(")js" + kPostEvent + R"js(", function (event) {
    if (typeof event.detail === "string") channel.postMessage(event.detail);
  }, true);
})();
)js";
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};

}  // namespace

class GtkShellWindow;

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
  bool tray_created = false;
  TrayConfig tray;

  // Tray widgets and listener ids: main thread only.
  GtkStatusIcon* tray_icon = nullptr;
  GtkWidget* tray_menu = nullptr;
  int64_t next_listener_id = 1;

  // The main-thread queue and the loop's state.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  GSource* drain_source = nullptr;
  GSource* quit_source = nullptr;
  bool stopping = false;
  bool stopped = false;
  bool torn_down = false;
  int exit_code = 0;
  bool restart = false;
  std::vector<guint> signal_sources;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  std::string page_origin() const { return options.page_scheme + "://localhost"; }
  std::string asset_origin() const { return options.asset_scheme + "://localhost/"; }

  bool post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex);
    if (stopped) return false;
    queue.push_back(std::move(fn));
    if (!drain_source) {
      drain_source = g_idle_source_new();
      g_source_set_priority(drain_source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          drain_source,
          [](gpointer data) -> gboolean {
            static_cast<Inner*>(data)->drain();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(drain_source, nullptr);
    }
    return true;
  }

  // Runs fn now when on the main thread, else in the queue.
  bool run_or_post(std::function<void()> fn) {
    if (on_main_thread()) {
      {
        std::lock_guard lock(queue_mutex);
        if (stopped) return false;
      }
      fn();
      return true;
    }
    return post(std::move(fn));
  }

  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(queue_mutex);
      tasks.swap(queue);
      if (drain_source) {
        g_source_unref(drain_source);
        drain_source = nullptr;
      }
    }
    for (auto& task : tasks) {
      {
        std::lock_guard lock(queue_mutex);
        if (stopped) return;
      }
      guarded("a main-thread task", task);
    }
  }

  // Runs fn on the main thread and waits for its result.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (on_main_thread()) {
      {
        std::lock_guard lock(queue_mutex);
        if (stopped) return shell_stopped();
      }
      return fn();
    }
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
  Result<std::string> builtin(GtkShellWindow& caller, const std::string& name, const nlohmann::json& args);
  Status build_tray(const TrayConfig& config);
  void teardown();
};

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::weak_ptr<GtkShell::Inner> inner, WindowConfig config)
      : inner_(std::move(inner)), label_(config.label), config_(std::move(config)) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return later([](GtkShellWindow& w) {
      w.apply_requested_position();
      gtk_widget_show(w.widget_);
    });
  }
  Status hide() override {
    return later([](GtkShellWindow& w) { gtk_widget_hide(w.widget_); });
  }
  Status set_focus() override {
    return later([](GtkShellWindow& w) {
      if (!gtk_widget_get_visible(w.widget_)) return;
      gtk_window_present_with_time(GTK_WINDOW(w.widget_), w.user_time());
    });
  }
  Status unminimize() override {
    return later([](GtkShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.widget_)); });
  }
  Result<bool> is_visible() override {
    return query<bool>([](GtkShellWindow& w) -> Result<bool> { return w.visible(); });
  }
  Status set_size(PhysicalSize size) override {
    return later([size](GtkShellWindow& w) {
      const double scale = w.scale();
      w.requested_size_ = {std::max(1, static_cast<int>(std::lround(size.width / scale))),
                           std::max(1, static_cast<int>(std::lround(size.height / scale)))};
      w.apply_size_hints();
      gtk_window_resize(GTK_WINDOW(w.widget_), w.requested_size_.first, w.requested_size_.second);
    });
  }
  Status set_position(PhysicalPosition position) override {
    return later([position](GtkShellWindow& w) {
      w.requested_position_ = position;
      w.apply_requested_position();
    });
  }
  Result<PhysicalSize> inner_size() override {
    return query<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> { return w.current_size(); });
  }
  Result<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> { return w.current_position(); });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return query<std::optional<Monitor>>(
        [](GtkShellWindow& w) -> Result<std::optional<Monitor>> { return w.monitor(); });
  }
  Status eval(std::string_view script) override {
    return later([script = std::string(script)](GtkShellWindow& w) { w.run_script(script); });
  }
  Status start_dragging() override {
    return later([](GtkShellWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(w.widget_);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.widget_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Status close() override {
    return later([](GtkShellWindow& w) { gtk_widget_destroy(w.widget_); });
  }
  void on_window_event(WindowEventCallback callback) override {
    std::lock_guard lock(callbacks_mutex_);
    callbacks_.push_back(std::move(callback));
  }

  // What follows runs on the main thread.
  void build(GtkShell::Inner& inner) {
    const auto& options = inner.options;
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget_);
    gtk_window_set_title(window, config_.title.c_str());
    gtk_window_set_decorated(window, config_.decorations);
    gtk_window_set_keep_above(window, config_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
    if (inner.default_icon) gtk_window_set_icon(window, inner.default_icon);
    if (config_.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget_)))
        gtk_widget_set_visual(widget_, visual);
      gtk_widget_set_app_paintable(widget_, TRUE);
    }

    content_ = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source, const char* world) {
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    };
    add_script(bridge_world_script(), kBridgeWorld);
    add_script(transport_script(inner.asset_origin()), nullptr);
    for (const auto& script : options.page_scripts) add_script(script, nullptr);
    if (config_.initialization_script) add_script(*config_.initialization_script, nullptr);
    g_signal_connect(content_, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kMessageHandler, kBridgeWorld);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", inner.web_context,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (config_.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // Logical sizes are GTK's own units; the display's scale turns them into physical pixels.
    requested_size_ = {std::max(1, static_cast<int>(std::lround(config_.inner_size.width))),
                       std::max(1, static_cast<int>(std::lround(config_.inner_size.height)))};
    gtk_window_set_default_size(window, requested_size_.first, requested_size_.second);
    apply_size_hints();
    if (config_.position) {
      requested_position_ = config_.position;
      apply_requested_position();
    }

    g_signal_connect(widget_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(widget_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(widget_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(widget_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);

    webkit_web_view_load_uri(view_, page_url(inner, config_.url).c_str());

    if (config_.visible) {
      if (config_.focused) {
        gtk_window_present(window);
      } else {
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_show(widget_);
      }
    }
  }

  // Marks the window gone; `silent` skips the program's callbacks (the shell is stopping).
  void forget(bool silent) {
    if (destroyed_.exchange(true)) return;
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kMessageHandler, kBridgeWorld);
      g_object_unref(content_);
      content_ = nullptr;
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    view_ = nullptr;
    widget_ = nullptr;
    listeners_.clear();
    if (!silent) {
      WindowEvent event;
      event.kind = WindowEventKind::Destroyed;
      fire(event);
    }
  }

  void destroy_widget() {
    if (widget_) gtk_widget_destroy(widget_);
  }

  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  struct Listener {
    std::string event;
    int64_t id = 0;
    nlohmann::json handler;
  };

  bool destroyed() const { return destroyed_.load(); }
  uint64_t generation() const { return generation_; }
  std::vector<Listener>& listeners() { return listeners_; }
  const WindowConfig& config() const { return config_; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return widget_; }
  bool focused() const { return focused_; }

  bool visible() const { return widget_ && gtk_widget_get_visible(widget_) && !iconified_; }

  double scale() const { return widget_ ? std::max(1, gtk_widget_get_scale_factor(widget_)) : 1.0; }

  PhysicalSize current_size() const {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget_), &w, &h);
    return {clamp_to_u32(w * scale()), clamp_to_u32(h * scale())};
  }

  PhysicalPosition current_position() const {
    GdkWindow* gdk_window = gtk_widget_get_window(widget_);
    if (gdk_window && gtk_widget_get_mapped(widget_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      return {clamp_to_i32(frame.x * scale()), clamp_to_i32(frame.y * scale())};
    }
    if (requested_position_) return *requested_position_;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget_), &x, &y);
    return {clamp_to_i32(x * scale()), clamp_to_i32(y * scale())};
  }

  std::optional<Monitor> monitor() const {
    GdkDisplay* display = gtk_widget_get_display(widget_);
    GdkWindow* gdk_window = gtk_widget_get_window(widget_);
    if (gdk_window && gtk_widget_get_mapped(widget_))
      return find_monitor(display, gdk_display_get_monitor_at_window(display, gdk_window));
    const PhysicalPosition p = current_position();
    const PhysicalSize s = current_size();
    const double k = scale();
    return find_monitor(display, gdk_display_get_monitor_at_point(display, static_cast<int>((p.x + s.width / 2) / k),
                                                                  static_cast<int>((p.y + s.height / 2) / k)));
  }

  std::string caller_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

 private:
  template <class Fn>
  Status later(Fn fn) {
    auto inner = inner_.lock();
    if (!inner) return shell_stopped();
    if (destroyed_) return Error("window `" + label_ + "` is closed");
    auto self = shared_from_this();
    if (!inner->run_or_post([self, fn = std::move(fn)] {
          if (!self->destroyed_ && self->widget_) fn(*self);
        }))
      return shell_stopped();
    return {};
  }

  template <class T, class Fn>
  Result<T> query(Fn fn) {
    auto inner = inner_.lock();
    if (!inner) return shell_stopped();
    auto self = shared_from_this();
    return inner->call<T>([self, fn = std::move(fn)]() -> Result<T> {
      if (self->destroyed_ || !self->widget_) return Error("window `" + self->label_ + "` is closed");
      return fn(*self);
    });
  }

  static std::string page_url(const GtkShell::Inner& inner, const std::string& url) {
    if (starts_with(url, "http://") || starts_with(url, "https://")) return url;
    std::string_view page = url;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return inner.page_origin() + "/" + std::string(page);
  }

  guint32 user_time() const {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(widget_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
    return GDK_CURRENT_TIME;
  }

  // Who may resize: a window that is not resizable keeps exactly its requested size.
  void apply_size_hints() {
    GdkGeometry geometry{};
    int flags = 0;
    if (!config_.resizable) {
      geometry.min_width = geometry.max_width = requested_size_.first;
      geometry.min_height = geometry.max_height = requested_size_.second;
      flags = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else if (config_.min_inner_size) {
      geometry.min_width = std::max(1, static_cast<int>(std::lround(config_.min_inner_size->width)));
      geometry.min_height = std::max(1, static_cast<int>(std::lround(config_.min_inner_size->height)));
      flags = GDK_HINT_MIN_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(widget_), nullptr, &geometry, static_cast<GdkWindowHints>(flags));
  }

  void apply_requested_position() {
    if (!requested_position_) return;
    const double k = scale();
    gtk_window_move(GTK_WINDOW(widget_), static_cast<int>(std::floor(requested_position_->x / k)),
                    static_cast<int>(std::floor(requested_position_->y / k)));
  }

  void fire(WindowEvent& event) {
    std::vector<WindowEventCallback> callbacks;
    {
      std::lock_guard lock(callbacks_mutex_);
      callbacks = callbacks_;
    }
    for (auto& callback : callbacks) guarded("a window-event callback", [&] { callback(event); });
  }

  void fire_kind(WindowEventKind kind) {
    WindowEvent event;
    event.kind = kind;
    fire(event);
  }

  // A window the user cannot resize cannot be maximised either; the window manager hears both.
  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->config_.resizable) return;
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
      gdk_window_set_functions(gdk_window,
                               static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    self->fire(event);
    return event.prevent_close ? TRUE : FALSE;  // FALSE: GTK destroys the window
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    auto inner = self->inner_.lock();
    bool silent = true;
    if (inner) {
      {
        std::lock_guard lock(inner->mutex);
        std::erase(inner->windows, self);
      }
      std::lock_guard lock(inner->queue_mutex);
      silent = inner->stopped;
    }
    self->forget(silent);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->focused_) {
      self->focused_ = true;
      self->fire_kind(WindowEventKind::Focused);
    }
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->focused_) {
      self->focused_ = false;
      self->fire_kind(WindowEventKind::Unfocused);
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    const double k = self->scale();
    const PhysicalSize size{clamp_to_u32(configure->width * k), clamp_to_u32(configure->height * k)};
    const PhysicalPosition position = self->current_position();
    const bool moved = !self->last_position_ || !(*self->last_position_ == position);
    const bool resized = !self->last_size_ || !(*self->last_size_ == size);
    self->last_position_ = position;
    self->last_size_ = size;
    if (moved) {
      WindowEvent event;
      event.kind = WindowEventKind::Moved;
      event.position = position;
      self->fire(event);
    }
    if (resized && !self->destroyed_) {
      WindowEvent event;
      event.kind = WindowEventKind::Resized;
      event.size = size;
      self->fire(event);
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->iconified_ = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    WindowEvent event;
    event.kind = WindowEventKind::ScaleFactorChanged;
    event.scale_factor = self->scale();
    self->fire(event);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (load_event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: callbacks and pending answers of the old one have nobody to reach.
    ++self->generation_;
    self->listeners_.clear();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    auto inner = self->inner_.lock();
    if (inner && !self->destroyed_) inner->handle_call(*self, message);
  }

  std::weak_ptr<GtkShell::Inner> inner_;
  const std::string label_;
  const WindowConfig config_;
  std::atomic<bool> destroyed_{false};
  std::mutex callbacks_mutex_;
  std::vector<WindowEventCallback> callbacks_;

  // Main thread only.
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  uint64_t generation_ = 0;
  std::vector<Listener> listeners_;
  std::pair<int, int> requested_size_{1, 1};
  std::optional<PhysicalPosition> requested_position_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  bool iconified_ = false;
  bool focused_ = false;
};

std::shared_ptr<GtkShellWindow> GtkShell::Inner::find(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->label() == label) return w;
  return nullptr;
}

Result<std::shared_ptr<GtkShellWindow>> GtkShell::Inner::build_window(const WindowConfig& config) {
  if (config.label.empty()) return Error("a window needs a label");
  if (find(config.label)) return Error("a window labelled `" + config.label + "` exists already");
  auto window = std::make_shared<GtkShellWindow>(weak_from_this(), config);
  {
    std::lock_guard lock(mutex);
    windows.push_back(window);
  }
  window->build(*this);
  return window;
}

void GtkShell::Inner::emit_now(const std::string& event, const std::string& payload_text,
                               const std::optional<std::string>& only) {
  std::vector<std::shared_ptr<GtkShellWindow>> targets;
  {
    std::lock_guard lock(mutex);
    targets = windows;
  }
  const std::string event_text = dump(nlohmann::json(event));
  for (auto& window : targets) {
    if (window->destroyed() || (only && window->label() != *only)) continue;
    std::string script;
    for (const auto& listener : window->listeners()) {
      if (listener.event != event) continue;
      script += "window.__VELMORA_IPC__.receive({\"callback\":" + dump(listener.handler) +
                ",\"value\":{\"event\":" + event_text + ",\"id\":" + std::to_string(listener.id) +
                ",\"payload\":" + payload_text + "}});\n";
    }
    if (!script.empty()) window->run_script("if (window.__VELMORA_IPC__) {\n" + script + "}");
  }
}

void GtkShell::Inner::handle_call(GtkShellWindow& caller, const std::string& message) {
  auto request = read_bridge_request(message);
  if (!request) return;
  const std::string id_text = request->id;

  std::weak_ptr<Inner> weak_inner = weak_from_this();
  std::weak_ptr<GtkShellWindow> weak_window = caller.shared_from_this();
  const uint64_t generation = caller.generation();
  auto reply = std::make_shared<CommandReply>([weak_inner, weak_window, generation, id_text](bool resolved,
                                                                                             std::string text) {
    auto inner = weak_inner.lock();
    if (!inner) return;
    if (!nlohmann::json::accept(text)) {
      resolved = false;
      text = dump(nlohmann::json("the command's answer is not JSON"));
    }
    std::string script = "if (window.__VELMORA_IPC__) window.__VELMORA_IPC__.receive({\"id\":" + id_text +
                         ",\"ok\":" + (resolved ? "true" : "false") + ",\"value\":" + text + "});";
    inner->run_or_post([weak_window, generation, script = std::move(script)] {
      auto window = weak_window.lock();
      if (window && !window->destroyed() && window->generation() == generation) window->run_script(script);
    });
  });
  auto reject = [&](const std::string& text) { reply->reject(nlohmann::json(text)); };
  if (request->error) return reject(*request->error);
  const std::string name = request->name;
  nlohmann::json args = std::move(request->args);

  PageCaller page;
  page.window_label = caller.label();
  page.url = caller.caller_url();
  const std::string origin = page_origin();
  page.local = page.url == origin || starts_with(page.url, origin + "/");
  if (options.authorize_call) {
    Status allowed = options.authorize_call(name, page);
    if (!allowed.ok()) return reject(allowed.error().message());
  } else if (!page.local) {
    return reject("Command " + name + " not allowed by ACL");
  }

  if (name.find('.') != std::string::npos) {
    auto result = builtin(caller, name, args);
    if (result.ok())
      reply->resolve_text(std::move(result).value());
    else
      reject(result.error().message());
    return;
  }

  CommandHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = command_handler;
  }
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.reply = reply;
  call.window_label = caller.label();
  bool handled = false;
  try {
    if (handler) handled = handler(*self, std::move(call));
  } catch (const std::exception& e) {
    handled = true;
    reject("command " + name + " failed: " + e.what());
  }
  if (!handled) reject("Command " + name + " not found");
}

Result<std::string> GtkShell::Inner::builtin(GtkShellWindow& caller, const std::string& name,
                                             const nlohmann::json& args) {
  auto text_arg = [&](const char* key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return Error(std::string("missing field `") + key + "`");
    return it->get<std::string>();
  };
  auto payload_text = [&]() {
    auto it = args.find("payload");
    return it == args.end() ? std::string("null") : dump(*it);
  };

  if (name == "event.listen") {
    std::string event = VEL_TRY(text_arg("event"));
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer()) return Error("missing field `handler`");
    const int64_t id = next_listener_id++;
    caller.listeners().push_back({std::move(event), id, *handler});
    return std::to_string(id);
  }
  if (name == "event.unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return Error("missing field `eventId`");
    std::erase_if(caller.listeners(), [&](const auto& l) { return l.id == id->get<int64_t>(); });
    return std::string("null");
  }
  if (name == "event.emit") {
    emit_now(VEL_TRY(text_arg("event")), payload_text(), std::nullopt);
    return std::string("null");
  }
  if (name == "event.emit_to") {
    std::string event = VEL_TRY(text_arg("event"));
    std::optional<std::string> only;
    auto target = args.find("target");
    if (target != args.end() && target->is_string()) {
      only = target->get<std::string>();
    } else if (target != args.end() && target->is_object()) {
      auto label = target->find("label");
      if (label != target->end() && label->is_string()) only = label->get<std::string>();
    }
    emit_now(event, payload_text(), only);
    return std::string("null");
  }
  if (name == "process.exit") {
    int code = 0;
    auto given = args.find("code");
    if (given != args.end() && given->is_number_integer()) code = given->get<int>();
    self->exit(code);
    return std::string("null");
  }
  if (name == "process.restart") {
    self->restart();
    return std::string("null");
  }

  if (starts_with(name, "window.")) {
    std::string label = caller.label();
    auto given = args.find("label");
    if (given != args.end() && given->is_string()) label = given->get<std::string>();
    auto window = find(label);
    if (!window || window->destroyed()) return Error("window `" + label + "` not found");
    nlohmann::json out;
    if (name == "window.inner_size") {
      auto s = window->current_size();
      out = {{"width", s.width}, {"height", s.height}};
    } else if (name == "window.outer_position") {
      auto p = window->current_position();
      out = {{"x", p.x}, {"y", p.y}};
    } else if (name == "window.scale_factor") {
      out = window->scale();
    } else if (name == "window.is_visible") {
      out = window->visible();
    } else if (name == "window.is_focused") {
      out = window->focused();
    } else if (name == "window.title") {
      out = window->config().title;
    } else if (name == "window.current_monitor") {
      auto m = window->monitor();
      out = m ? monitor_json(*m) : nlohmann::json(nullptr);
    } else if (name == "window.available_monitors") {
      out = nlohmann::json::array();
      for (const auto& m : VEL_TRY(self->monitors())) out.push_back(monitor_json(m));
    } else {
      return Error("Command " + name + " not found");
    }
    return dump(out);
  }
  return Error("Command " + name + " not found");
}

namespace {

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

MouseButton button_of(guint button) {
  switch (button) {
    case 2: return MouseButton::Middle;
    case 3: return MouseButton::Right;
    default: return MouseButton::Left;
  }
}

}  // namespace

Status GtkShell::Inner::build_tray(const TrayConfig& config) {
  GdkPixbuf* image = nullptr;
  if (config.icon_png) {
    image = pixbuf_from_png(*config.icon_png);
    if (!image) return Error("the tray icon's image is not a PNG image");
  }
  {
    std::lock_guard lock(mutex);
    if (tray_created) {
      if (image) g_object_unref(image);
      return Error("the tray icon exists already");
    }
    tray_created = true;
    tray = config;
  }
  tray_icon = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
  if (image) g_object_unref(image);
  gtk_status_icon_set_tooltip_text(tray_icon, config.tooltip.c_str());

  tray_menu = gtk_menu_new();
  g_object_ref_sink(tray_menu);
  for (const auto& item : config.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "velmora-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* inner = static_cast<Inner*>(data);
                       std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "velmora-item-id"));
                       std::function<void(Shell&, const std::string&)> callback;
                       {
                         std::lock_guard lock(inner->mutex);
                         callback = inner->tray.on_menu_event;
                       }
                       if (callback) guarded("the tray menu callback", [&] { callback(*inner->self, id); });
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), entry);
    gtk_widget_show(entry);
  }

  auto on_button = +[](GtkStatusIcon* icon, GdkEventButton* button, gpointer data) -> gboolean {
    auto* inner = static_cast<Inner*>(data);
    if (button->type == GDK_3BUTTON_PRESS) return TRUE;
    const int scale = std::max(1, gtk_widget_get_scale_factor(inner->tray_menu));
    TrayIconEvent event;
    event.kind = button->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
    event.button = button_of(button->button);
    event.button_state = button->type == GDK_BUTTON_RELEASE ? MouseButtonState::Released : MouseButtonState::Pressed;
    event.position = {clamp_to_i32(button->x_root * scale), clamp_to_i32(button->y_root * scale)};
    std::function<void(Shell&, const TrayIconEvent&)> callback;
    bool menu_on_left = false;
    {
      std::lock_guard lock(inner->mutex);
      callback = inner->tray.on_icon_event;
      menu_on_left = inner->tray.menu_on_left_click;
    }
    const bool opens_menu =
        button->type == GDK_BUTTON_PRESS && (button->button == 3 || (button->button == 1 && menu_on_left));
    if (opens_menu && inner->tray_menu)
      gtk_menu_popup_at_pointer(GTK_MENU(inner->tray_menu), reinterpret_cast<GdkEvent*>(button));
    if (callback) guarded("the tray icon callback", [&] { callback(*inner->self, event); });
    (void)icon;
    return TRUE;  // the icon's own handling (activate, popup-menu) stays out
  };
  g_signal_connect(tray_icon, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(tray_icon, "button-release-event", G_CALLBACK(on_button), this);
  gtk_status_icon_set_visible(tray_icon, TRUE);
  return {};
}

void GtkShell::Inner::teardown() {
  {
    std::lock_guard lock(queue_mutex);
    if (torn_down) return;
    torn_down = true;
    stopped = true;
    queue.clear();
    for (GSource** source : {&drain_source, &quit_source}) {
      if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
      }
    }
  }
  for (guint id : signal_sources) g_source_remove(id);
  signal_sources.clear();

  std::vector<std::shared_ptr<GtkShellWindow>> remaining;
  {
    std::lock_guard lock(mutex);
    remaining.swap(windows);
  }
  for (auto& window : remaining) {
    GtkWidget* widget = window->widget();
    window->forget(true);
    if (widget) gtk_widget_destroy(widget);
  }
  if (tray_icon) {
    gtk_status_icon_set_visible(tray_icon, FALSE);
    g_signal_handlers_disconnect_by_data(tray_icon, this);
    g_object_unref(tray_icon);
    tray_icon = nullptr;
  }
  if (tray_menu) {
    gtk_widget_destroy(tray_menu);
    g_object_unref(tray_menu);
    tray_menu = nullptr;
  }
  // Let the destroyed views say goodbye to their web processes.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (web_context) {
    g_object_unref(web_context);
    web_context = nullptr;
  }
  if (default_icon) {
    g_object_unref(default_icon);
    default_icon = nullptr;
  }
}

namespace {

void finish_with_status(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        std::string body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("velmora-shell"), 1, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!inner->options.serve_page) return fail_request(request, "no pages are served");
  Result<PageResource> page = Error("no page");
  try {
    page = inner->options.serve_page(uri ? uri : "");
  } catch (const std::exception& e) {
    page = Error(e.what());
  }
  if (!page.ok()) return fail_request(request, page.error().message());
  finish_with_status(request, 200, page->content_type, std::move(page->body));
}

// A file of the asset protocol: found by its canonical path, which the scope must allow.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto refuse = [&](int status, const char* text) { finish_with_status(request, status, "text/plain", text); };
  auto decoded = asset_request_path(uri ? uri : "", inner->asset_origin());
  if (!decoded) return refuse(403, "forbidden");

  // The scope is asked before the file's existence, so that pages learn nothing of files outside it.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::path(*decoded), ec);
  if (ec) return refuse(403, "forbidden");
  bool allowed = false;
  if (inner->options.asset_allowed)
    guarded("the asset scope", [&] { allowed = inner->options.asset_allowed(canonical); });
  if (!allowed) return refuse(403, "forbidden");
  if (!std::filesystem::is_regular_file(canonical, ec)) return refuse(404, "not found");

  std::ifstream in(canonical, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return refuse(500, "unreadable");
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(canonical.c_str(), reinterpret_cast<const guchar*>(body.data()),
                                     std::min<size_t>(body.size(), 4096), &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string content_type = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  finish_with_status(request, 200, content_type, std::move(body));
}

gboolean on_quit_signal(gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  std::function<void(Shell&)> handler;
  {
    std::lock_guard lock(inner->mutex);
    handler = inner->quit_handler;
  }
  if (handler)
    guarded("the quit handler", [&] { handler(*inner->self); });
  else
    inner->self->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool display_configured() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // Windows are placed by position, which only X11 lets a program do (XWayland serves on Wayland).
  static std::once_flag backends;
  std::call_once(backends, [] { gdk_set_allowed_backends("x11,*"); });
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  // WebKit's DMA-BUF renderer leaves uncovered parts of a window unpainted where there is no GPU (as
  // under Xvfb) and fails with some drivers; the shared-memory path draws everywhere. Set before WebKit
  // starts, and only when the user has not chosen.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  auto inner = std::make_shared<Inner>();
  inner->main_thread = std::this_thread::get_id();
  inner->options = std::move(options);
  if (inner->options.page_scheme.empty() || inner->options.asset_scheme.empty())
    return Error("the page and asset protocols need scheme names");

  if (const auto& icon = inner->options.default_window_icon;
      icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() >= size_t{icon->width} * icon->height * 4) {
    inner->default_icon = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                   static_cast<int>(icon->width * 4), nullptr, nullptr);
  }

  inner->web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(inner->web_context, inner->options.page_scheme.c_str(), serve_page,
                                         inner.get(), nullptr);
  webkit_web_context_register_uri_scheme(inner->web_context, inner->options.asset_scheme.c_str(), serve_asset,
                                         inner.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(inner->web_context);
  for (const auto& scheme : {inner->options.page_scheme, inner->options.asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(inner));
  inner->self = shell.get();
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

GtkShell::~GtkShell() { inner_->teardown(); }

std::string GtkShell::page_origin() const { return inner_->page_origin(); }

std::shared_ptr<Window> GtkShell::window(std::string_view label) { return inner_->find(label); }

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
  std::lock_guard lock(inner_->mutex);
  return {inner_->windows.begin(), inner_->windows.end()};
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowConfig& config) {
  auto inner = inner_;
  return inner->call<std::shared_ptr<Window>>([inner, config]() -> Result<std::shared_ptr<Window>> {
    auto window = VEL_TRY(inner->build_window(config));
    return std::shared_ptr<Window>(window);
  });
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  return inner_->call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Error("no display");
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
    return out;
  });
}

Status GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  auto inner = inner_;
  if (!inner->run_or_post([inner, event = std::string(event), payload = dump(payload)] {
        inner->emit_now(event, payload, std::nullopt);
      }))
    return shell_stopped();
  return {};
}

void GtkShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(inner_->mutex);
  inner_->command_handler = std::move(handler);
}

Status GtkShell::create_tray(TrayConfig config) {
  auto inner = inner_;
  auto made = inner->call<bool>([inner, config = std::move(config)]() -> Result<bool> {
    VEL_CHECK(inner->build_tray(config));
    return true;
  });
  if (!made.ok()) return std::move(made).error();
  return {};
}

void GtkShell::run_on_main_thread(std::function<void()> fn) { inner_->post(std::move(fn)); }

void GtkShell::exit(int code) {
  std::lock_guard lock(inner_->queue_mutex);
  if (inner_->stopping || inner_->stopped) return;
  inner_->stopping = true;
  inner_->exit_code = code;
  inner_->quit_source = g_idle_source_new();
  g_source_set_priority(inner_->quit_source, G_PRIORITY_HIGH);
  g_source_set_callback(
      inner_->quit_source,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(inner_->quit_source, nullptr);
}

void GtkShell::restart() {
  {
    std::lock_guard lock(inner_->queue_mutex);
    inner_->restart = true;
  }
  exit(0);
}

void GtkShell::set_quit_request_handler(std::function<void(Shell&)> handler) {
  std::lock_guard lock(inner_->mutex);
  inner_->quit_handler = std::move(handler);
}

std::optional<unsigned long> GtkShell::x11_window_id(std::string_view label) {
  auto window = inner_->find(label);
  if (!window) return std::nullopt;
  auto id = inner_->call<unsigned long>([window]() -> Result<unsigned long> {
    GtkWidget* widget = window->widget();
    GdkWindow* gdk_window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!gdk_window) return Error("not realised");
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk_window)) return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk_window));
#endif
    return Error("not an X11 window");
  });
  if (!id.ok()) return std::nullopt;
  return id.value();
}

std::optional<unsigned long> GtkShell::x11_tray_window_id() {
  auto inner = inner_;
  auto id = inner->call<unsigned long>([inner]() -> Result<unsigned long> {
    if (!inner->tray_icon || !gtk_status_icon_is_embedded(inner->tray_icon)) return Error("no tray icon shown");
    return static_cast<unsigned long>(gtk_status_icon_get_x11_window_id(inner->tray_icon));
  });
  if (!id.ok() || id.value() == 0) return std::nullopt;
  return id.value();
}

int GtkShell::run(std::function<Status(Shell&)> setup) {
  if (!inner_->on_main_thread()) {
    std::fprintf(stderr, "error while setting up the application: the window shell runs on the thread that made it\n");
    return 101;
  }
  auto fail = [&](const Error& error) {
    std::fprintf(stderr, "error while setting up the application: %s\n", error.full().c_str());
    inner_->teardown();
    return 101;
  };
  for (const auto& config : inner_->options.startup_windows) {
    auto window = create_window(config);
    if (!window.ok()) return fail(window.error());
  }
  if (setup) {
    Status status = Error("the set-up failed");
    try {
      status = setup(*this);
    } catch (const std::exception& e) {
      status = Error(e.what());
    }
    if (!status.ok()) return fail(status.error());
  }

  inner_->signal_sources.push_back(g_unix_signal_add(SIGTERM, on_quit_signal, inner_.get()));
  inner_->signal_sources.push_back(g_unix_signal_add(SIGINT, on_quit_signal, inner_.get()));
  bool run_loop;
  {
    std::lock_guard lock(inner_->queue_mutex);
    run_loop = !inner_->stopping;
  }
  if (run_loop) gtk_main();

  int code;
  bool restart;
  {
    std::lock_guard lock(inner_->queue_mutex);
    code = inner_->exit_code;
    restart = inner_->restart;
  }
  inner_->teardown();
  if (restart && !inner_->options.argv.empty()) return restart_current_process(inner_->options.argv);
  return code;
}

}  // namespace velmora::platform
