// One GTK window holding one web view: its operations, asked from any thread and carried out on the
// main thread, and the GTK signals that become window events and bridge calls. Private to platform/gtk.
#pragma once

#include "platform/gtk/gtk_shell_inner.h"

namespace velmora::platform {

// Wraps a GTK toplevel and its WebKit view. Public calls go through later(), which hands a change
// to the main thread without reporting its outcome, or through query(), which brings back an
// answer; both hold the window alive meanwhile. build() creates the widgets and connects signals
// with a raw `this`, and the static handlers turn those signals into WindowEvents for the
// registered callbacks or pass page messages to the shell's handle_call. A destroyed widget leads
// through on_destroy to forget(), which clears the pointers, so work that arrives afterwards finds
// the window closed.
class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Members are initialised in declaration order, so label_ is copied before config_ takes the
  // moved value; swapping the two declarations would leave the label empty.
  GtkShellWindow(std::weak_ptr<GtkShell::Inner> inner, WindowConfig config)
      : inner_(std::move(inner)), label_(config.label), config_(std::move(config)) {}

  const std::string& label() const override { return label_; }

  // Repeats the last requested position before showing, because a window manager may place a newly
  // mapped window afresh.
  Status show() override {
    return later([](GtkShellWindow& w) {
      w.apply_requested_position();
      gtk_widget_show(w.widget_);
    });
  }
  Status hide() override {
    return later([](GtkShellWindow& w) { gtk_widget_hide(w.widget_); });
  }
  // A hidden window is left alone: gtk_window_present would show it as well as focus it.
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
  // Takes physical pixels and stores GTK's logical units: at scale 2, a width of 1001 gives 500.5,
  // rounded to 501. A zero size becomes 1, the least GTK accepts.
  Status set_size(PhysicalSize size) override {
    return later([size](GtkShellWindow& w) {
      const double scale = w.scale();
      w.requested_size_ = {std::max(1, static_cast<int>(std::lround(size.width / scale))),
                           std::max(1, static_cast<int>(std::lround(size.height / scale)))};
      // The hints come first: a window that is not resizable has min and max pinned to its old
      // size, which would hold the resize back.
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
  // The drag is started as if by button 1 at the pointer's present root position, since no button
  // event is at hand here. Without a pointer device it starts from 0, 0.
  Status start_dragging() override {
    return later([](GtkShellWindow& w) {
      GdkDisplay* display = gtk_widget_get_display(w.widget_);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.widget_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  // Destroys the widget directly, so no delete-event is raised and callbacks get no CloseRequested
  // to refuse, just Destroyed.
  Status close() override {
    return later([](GtkShellWindow& w) { gtk_widget_destroy(w.widget_); });
  }
  Result<WindowFacts> facts() override {
    return query<WindowFacts>([](GtkShellWindow& w) -> Result<WindowFacts> {
      WindowFacts f;
      const char* title = gtk_window_get_title(GTK_WINDOW(w.widget_));
      f.title = title ? title : "";
      f.scale_factor = w.scale();
      f.inner_size = w.current_size();
      f.outer_position = w.current_position();
      // Until the window is mapped there is no frame to measure, so the outer values simply mirror
      // the inner ones; the block below replaces them once there is.
      f.inner_position = f.outer_position;
      f.outer_size = f.inner_size;
      GdkWindow* gdk_window = gtk_widget_get_window(w.widget_);
      if (gdk_window && gtk_widget_get_mapped(w.widget_)) {
        int x = 0, y = 0;
        // The origin is where the client area starts on the screen, while the frame extents
        // include the window manager's decorations; the difference between them is the title bar
        // and borders.
        gdk_window_get_origin(gdk_window, &x, &y);
        f.inner_position = {clamp_to_i32(x * f.scale_factor), clamp_to_i32(y * f.scale_factor)};
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        f.outer_size = {clamp_to_u32(frame.width * f.scale_factor), clamp_to_u32(frame.height * f.scale_factor)};
      }
      f.visible = w.visible();
      f.focused = w.focused_;
      f.minimized = w.iconified_;
      f.maximized = gtk_window_is_maximized(GTK_WINDOW(w.widget_));
      f.fullscreen = w.fullscreen_;
      f.decorated = gtk_window_get_decorated(GTK_WINDOW(w.widget_));
      f.resizable = w.config_.resizable;
      // What the window manager last reported wins; the configured wish counts until a first
      // report has come in.
      f.always_on_top = w.above_.value_or(w.config_.always_on_top);
      gboolean dark = FALSE;
      if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      f.theme = dark ? "dark" : "light";
      return f;
    });
  }
  // Restoring is allowed in every case, but maximising needs a resizable window, so a fixed one
  // that got maximised by other means can still be brought back.
  Status toggle_maximize() override {
    return later([](GtkShellWindow& w) {
      if (gtk_window_is_maximized(GTK_WINDOW(w.widget_)))
        gtk_window_unmaximize(GTK_WINDOW(w.widget_));
      else if (w.config_.resizable)
        gtk_window_maximize(GTK_WINDOW(w.widget_));
    });
  }
  // Does not go through the main thread: the list has its own mutex, so a callback can be added
  // from any thread and hears events fired after that.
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
      // The visual with an alpha channel has to be set before the widget is realized. Where the
      // screen offers none, the window keeps its ordinary visual.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget_)))
        gtk_widget_set_visual(widget_, visual);
      // Stops GTK from painting the theme's background, which would cover what should show
      // through.
      gtk_widget_set_app_paintable(widget_, TRUE);
    }

    content_ = webkit_user_content_manager_new();
    // Adds a script that runs at document start in the top frame, not in subframes; a null world
    // means the page's own. The content manager keeps a reference of its own, so ours is dropped
    // at once.
    auto add_script = [&](const std::string& source, const char* world) {
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    };
    // The bridge scripts are added ahead of the program's page scripts and the window's own
    // initialization script, which may rely on the bridge being there.
    add_script(bridge_world_script(), kBridgeScriptWorld);
    add_script(bridge_transport_script(inner.asset_origin()), nullptr);
    for (const auto& script : options.page_scripts) add_script(script, nullptr);
    if (config_.initialization_script) add_script(*config_.initialization_script, nullptr);
    // Connected before the handler is registered, so that a message arriving right after
    // registration already has a listener.
    g_signal_connect(content_, (std::string("script-message-received::") + kBridgeMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kBridgeMessageHandler, kBridgeScriptWorld);

    // Context and content manager are construct-only properties and cannot be set on a finished
    // view; that is why the scripts and the handler are prepared first.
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
    // The container takes over the view's floating reference, so the view lives and dies with the
    // window and view_ is a borrowed pointer.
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

    // Connected before the window is first shown below, so on_realize and the first
    // configure-event are not missed.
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
        // Without this, mapping the window could take the focus although the configuration asks
        // for an unfocused one.
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_show(widget_);
      }
    }
  }

  // Marks the window gone; `silent` skips the program's callbacks (the shell is stopping).
  void forget(bool silent) {
    // The exchange lets one call through; a second returns here, so Destroyed is fired once at
    // most.
    if (destroyed_.exchange(true)) return;
    if (content_) {
      // The handlers carry a raw `this`. Other owners may keep the manager or the view alive
      // longer than this object, so both are cut off before the pointers are let go.
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kBridgeMessageHandler, kBridgeScriptWorld);
      g_object_unref(content_);
      content_ = nullptr;
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    // Borrowed pointers are cleared, not unreferenced. From here on the checks in later() and
    // query() refuse work.
    view_ = nullptr;
    widget_ = nullptr;
    listeners_.clear();
    // Fired last, when the window already counts as closed: a callback that asks it for something
    // gets an error and not a call on a dead widget.
    if (!silent) {
      WindowEvent event;
      event.kind = WindowEventKind::Destroyed;
      fire(event);
    }
  }

  // Runs on_destroy by way of the destroy signal, which clears widget_; calling it again then does
  // nothing.
  void destroy_widget() {
    if (widget_) gtk_widget_destroy(widget_);
  }

  // Passes the length explicitly and no completion callback, so the script's result and its errors
  // are not reported. Does nothing once the window is gone.
  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // One subscription made by the page. The list is emptied when a new document is committed and
  // when the window is forgotten.
  struct Listener {
    std::string event;
    int64_t id = 0;
    nlohmann::json handler;
  };

  bool destroyed() const { return destroyed_.load(); }
  // Grows by one with each committed load. Code that notes the value when a call comes in can tell
  // later whether the same document is still there.
  uint64_t generation() const { return generation_; }
  std::vector<Listener>& listeners() { return listeners_; }
  const WindowConfig& config() const { return config_; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return widget_; }
  bool focused() const { return focused_; }

  // A minimised window counts as not visible although GTK still reports its widget as visible.
  bool visible() const { return widget_ && gtk_widget_get_visible(widget_) && !iconified_; }

  // At least 1, and 1 without a widget, so callers may divide by it.
  double scale() const { return widget_ ? std::max(1, gtk_widget_get_scale_factor(widget_)) : 1.0; }

  // GTK answers in logical units: 800 wide at scale 2 is reported as 1600. Needs a live widget,
  // which later() and query() have checked.
  PhysicalSize current_size() const {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget_), &w, &h);
    return {clamp_to_u32(w * scale()), clamp_to_u32(h * scale())};
  }

  // A mapped window is measured by its frame. Before that the requested position is returned as it
  // was given, since GTK cannot know yet where the window will land; GTK's own idea is the last
  // resort.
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

  // Empty when the view is gone or has no address yet.
  std::string caller_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

 private:
  // Runs `fn` on the main thread and returns success once it is accepted. The closed check is made
  // twice: here to give the caller an error, and again in the task, because the window may be
  // destroyed while it waits; then `fn` is skipped without notice. `self` keeps the object alive
  // until the task is done.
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

  // Like later(), but for an answer. The closed check sits inside the task alone, where it runs on
  // the main thread and its error can travel back as the result.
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

  // Web addresses pass unchanged; anything else is a page of the application. Leading slashes are
  // dropped and one is put back, so `index.html` and `//index.html` both become origin +
  // `/index.html`, and an empty url gives origin + `/`.
  static std::string page_url(const GtkShell::Inner& inner, const std::string& url) {
    if (starts_with(url, "http://") || starts_with(url, "https://")) return url;
    std::string_view page = url;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return inner.page_origin() + "/" + std::string(page);
  }

  // On X11 a window manager may refuse focus to a request without a fresh timestamp, so the server
  // is asked for its time. Other backends get GDK_CURRENT_TIME.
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
    // For a resizable window without a minimum the flags are 0, which sets no limits. A fixed
    // window takes the first branch, so its configured minimum plays no part.
    gtk_window_set_geometry_hints(GTK_WINDOW(widget_), nullptr, &geometry, static_cast<GdkWindowHints>(flags));
  }

  // Converts physical pixels to logical units with floor, not a plain cast, so that negative
  // coordinates round the same way as positive ones: -3 at scale 2 is -1.5 and becomes -2. Without
  // a requested position the window manager chooses.
  void apply_requested_position() {
    if (!requested_position_) return;
    const double k = scale();
    gtk_window_move(GTK_WINDOW(widget_), static_cast<int>(std::floor(requested_position_->x / k)),
                    static_cast<int>(std::floor(requested_position_->y / k)));
  }

  // Calls a copy of the list with the mutex released, so a callback may register another one
  // without deadlock. The event is passed by reference: on_delete reads prevent_close from it
  // afterwards.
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
    // The GdkWindow exists from realize onwards, which is why this waits for the signal. Resize
    // and maximise are left out of the allowed functions.
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
      gdk_window_set_functions(gdk_window,
                               static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  }

  // Holds a shared pointer because a callback may close the window, and with it drop the shell's
  // reference, while this is still running.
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
        // The window leaves the list before forget() fires Destroyed, so a callback that looks the
        // label up no longer finds it. The two mutexes are taken one after the other, and both are
        // free again when callbacks run.
        std::lock_guard lock(inner->mutex);
        std::erase(inner->windows, self);
      }
      std::lock_guard lock(inner->queue_mutex);
      silent = inner->stopped;
    }
    self->forget(silent);
  }

  // Fires on a change of state and swallows repeats. FALSE lets GTK go on with its own focus
  // handling; on_focus_out mirrors this.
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

  // GTK sends configure events for moves and resizes alike, and also when nothing changed, so the
  // values are compared with the last ones. The first event finds none stored and reports both.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto self = static_cast<GtkShellWindow*>(data)->shared_from_this();
    const double k = self->scale();
    const PhysicalSize size{clamp_to_u32(configure->width * k), clamp_to_u32(configure->height * k)};
    const PhysicalPosition position = self->current_position();
    const bool moved = !self->last_position_ || !(*self->last_position_ == position);
    const bool resized = !self->last_size_ || !(*self->last_size_ == size);
    // Stored before firing, so that a configure event set off by a callback compares with the new
    // values.
    self->last_position_ = position;
    self->last_size_ = size;
    if (moved) {
      WindowEvent event;
      event.kind = WindowEventKind::Moved;
      event.position = position;
      self->fire(event);
    }
    // The Moved callback may have closed the window; then no Resized follows.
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
    self->fullscreen_ = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Recorded when the above bit changed, not at every state event, so that the configured value
    // in facts() is not overridden by a report about something else.
    if (state->changed_mask & GDK_WINDOW_STATE_ABOVE) self->above_ = (state->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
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
    // Earlier stages still belong to the old document; at the commit the new one replaces it.
    if (load_event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: callbacks and pending answers of the old one have nobody to reach.
    ++self->generation_;
    self->listeners_.clear();
  }

  // The bridge sends strings; other values are dropped. The text from JSC is a separate
  // allocation, copied and freed here. The shared pointer keeps the window alive while the call is
  // handled, since a command may close it.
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

  // Weak, because the shell's list owns the windows; a strong pointer back would keep both alive
  // for good.
  std::weak_ptr<GtkShell::Inner> inner_;
  const std::string label_;
  const WindowConfig config_;
  // Atomic because later() reads it on the caller's thread while forget() sets it on the main
  // thread.
  std::atomic<bool> destroyed_{false};
  std::mutex callbacks_mutex_;
  std::vector<WindowEventCallback> callbacks_;

  // Main thread only.
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Holds a reference of its own, given back in forget(), unlike widget_ and view_.
  WebKitUserContentManager* content_ = nullptr;
  uint64_t generation_ = 0;
  std::vector<Listener> listeners_;
  // In logical units, while requested_position_ and the last_ values below are physical pixels.
  std::pair<int, int> requested_size_{1, 1};
  std::optional<PhysicalPosition> requested_position_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  bool iconified_ = false;
  bool fullscreen_ = false;
  std::optional<bool> above_;  // as the window manager last reported it
  bool focused_ = false;
};

}  // namespace velmora::platform
