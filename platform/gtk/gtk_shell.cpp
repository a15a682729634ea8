// The GTK 3 + WebKitGTK 4.1 window shell: making it, its event loop, exit and teardown. Everything GTK
// is touched on the shell's main thread only: other threads post their requests to the main-thread queue
// (gtk_main_queue.cpp) and wait on a promise when they need an answer.
#include "platform/gtk/gtk_window.h"

namespace velmora::platform {

// Runs when run fails or ends, and again from the destructor, so a second call finds torn_down set
// and returns at once. The queue is stopped first: post then refuses tasks while the windows are
// taken apart.
void GtkShell::Inner::teardown() {
  {
    std::lock_guard lock(queue_mutex);
    if (torn_down) return;
    torn_down = true;
    stopped = true;
    queue.clear();
    // post and exit each keep a reference besides the main context's. Destroying a source detaches
    // it so that its callback cannot fire later; for a quit source that has already run, only the
    // unref still has an effect.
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
    // The list is swapped out so that the widgets are destroyed with the mutex free: std::mutex is
    // not recursive, and a destroy handler that locked it again would deadlock.
    remaining.swap(windows);
  }
  for (auto& window : remaining) {
    GtkWidget* widget = window->widget();
    window->forget(true);
    if (widget) gtk_widget_destroy(widget);
  }
  if (tray_icon) {
    gtk_status_icon_set_visible(tray_icon, FALSE);
    // The click handlers hold this as their data and read tray_menu, so they are disconnected
    // before the menu goes.
    g_signal_handlers_disconnect_by_data(tray_icon, this);
    g_object_unref(tray_icon);
    tray_icon = nullptr;
  }
  if (tray_menu) {
    gtk_widget_destroy(tray_menu);
    // Gives back the reference that build_tray took with g_object_ref_sink.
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

gboolean on_quit_signal(gpointer data) {
  auto* inner = static_cast<GtkShell::Inner*>(data);
  std::function<void(Shell&)> handler;
  {
    // GLib calls this from the main loop, not inside the signal handler itself, so locking is
    // allowed. The handler is copied and called after the unlock, so it may call
    // set_quit_request_handler itself. When one is set, the signal alone does not end the loop;
    // the handler has to call exit.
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


Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // Windows are placed by position, which only X11 lets a program do (XWayland serves on Wayland).
  static std::once_flag backends;
  // Must come before gtk_init_check, which opens the display. The list tries X11 first, then any
  // other backend.
  std::call_once(backends, [] { gdk_set_allowed_backends("x11,*"); });
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  // WebKit's DMA-BUF renderer leaves uncovered parts of a window unpainted where there is no GPU (as
  // under Xvfb) and fails with some drivers; the shared-memory path draws everywhere. Set before WebKit
  // starts, and only when the user has not chosen.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  auto inner = std::make_shared<Inner>();
  inner->main_thread = std::this_thread::get_id();
  inner->options = std::move(options);
  inner->operations = std::make_unique<ShellOperations>(inner->options.identity);
  if (inner->options.page_scheme.empty() || inner->options.asset_scheme.empty())
    return Error("the page and asset protocols need scheme names");

  // RGBA takes four bytes a pixel: a 32 by 32 icon needs at least 4096 bytes, in rows of 128. An
  // icon with a zero side or too few bytes is left out without an error.
  if (const auto& icon = inner->options.default_window_icon;
      icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() >= size_t{icon->width} * icon->height * 4) {
    // The pixbuf points into inner->options instead of copying, so the icon's bytes must stay
    // unchanged and in place while it is in use.
    inner->default_icon = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                   static_cast<int>(icon->width * 4), nullptr, nullptr);
  }

  inner->web_context = webkit_web_context_new();
  // The handlers get a plain pointer that holds no reference; the shell's inner_ keeps Inner alive
  // for them.
  webkit_web_context_register_uri_scheme(inner->web_context, inner->options.page_scheme.c_str(), serve_page_request,
                                         inner.get(), nullptr);
  webkit_web_context_register_uri_scheme(inner->web_context, inner->options.asset_scheme.c_str(), serve_asset_request,
                                         inner.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(inner->web_context);
  for (const auto& scheme : {inner->options.page_scheme, inner->options.asset_scheme}) {
    // Secure schemes are not blocked as mixed content, and CORS lets a page of one scheme request
    // the other, which counts as another origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  // The constructor is private, out of reach of std::make_unique. The back pointer self can only
  // be set once the shell exists, and owns nothing.
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(inner));
  inner->self = shell.get();
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

GtkShell::~GtkShell() { inner_->teardown(); }

std::string GtkShell::page_origin() const { return inner_->page_origin(); }

std::shared_ptr<Window> GtkShell::window(std::string_view label) { return inner_->find(label); }

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
  // Returns a snapshot: the copied pointers keep the windows' objects alive even if the list
  // changes afterwards.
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

Result<PhysicalPosition> GtkShell::cursor_position() {
  return inner_->call<PhysicalPosition>([]() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
    if (!pointer) return Error("the pointer's position is unknown");
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = 1;
    // GDK reports logical pixels, so the scale of the monitor under the pointer converts them:
    // (960, 540) at scale 2 gives (1920, 1080). With no monitor found the scale stays 1.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y))
      scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Status GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  auto inner = inner_;
  // The payload is turned into text on the calling thread, so the task holds no reference to the
  // caller's JSON. From another thread, success means only that the event was queued.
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
  // call needs a value to carry back, so a bool stands in for the empty success of a Status.
  auto made = inner->call<bool>([inner, config = std::move(config)]() -> Result<bool> {
    VEL_CHECK(inner->build_tray(config));
    return true;
  });
  if (!made.ok()) return std::move(made).error();
  return {};
}

// Queues even when called on the main thread, so fn never runs inside this call but in a later
// turn of the loop. Once the shell has stopped, fn is dropped without notice.
void GtkShell::run_on_main_thread(std::function<void()> fn) { inner_->post(std::move(fn)); }

void GtkShell::exit(int code) {
  std::lock_guard lock(inner_->queue_mutex);
  // The first call wins: after exit(3), a later exit(0) leaves the code at 3. The high priority
  // puts quitting ahead of a waiting drain, which has default priority.
  if (inner_->stopping || inner_->stopped) return;
  inner_->stopping = true;
  inner_->exit_code = code;
  inner_->quit_source = g_idle_source_new();
  g_source_set_priority(inner_->quit_source, G_PRIORITY_HIGH);
  g_source_set_callback(
      inner_->quit_source,
      [](gpointer) -> gboolean {
        // gtk_main_quit may only be called while a main loop is running.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(inner_->quit_source, nullptr);
}

void GtkShell::restart() {
  {
    // The lock ends before exit, which takes the same mutex.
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
    // Checked at run time too, because a build with X11 support can still be running on another
    // backend.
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
    // Starts as a failure, to be replaced by the result of setup or by the text of its exception.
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
    // setup may already have called exit. If it also turned the main context, the quit callback
    // has run with no loop to end, and gtk_main would then never return.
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
  // The code and the restart flag are read before this, and windows and tray are gone before a
  // restart. Without an argv, a restart ends as a plain exit with the code.
  inner_->teardown();
  if (restart && !inner_->options.argv.empty()) return restart_current_process(inner_->options.argv);
  return code;
}

}  // namespace velmora::platform

