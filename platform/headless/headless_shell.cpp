// The in-memory window shell and its JSON-lines command bridge. One main-thread queue carries the
// bridge's calls, window events and tray callbacks in order; window state sits behind one lock.
#include "platform/headless/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "platform/page_bridge.h"
#include "platform/process_restart.h"
#include "platform/shell_operations.h"

namespace velmora::platform {

namespace {

// Keeps windows, focus and tray in memory and speaks the page bridge as text lines. Input lines,
// from submit_line or from a descriptor read by InputLines, are posted to one queue that run()
// empties on its own thread; handle_line turns a readable one into a command call whose reply
// becomes an output line. Window operations change state at once under Inner::mutex, while their
// events go through the same queue and fire later. Callbacks run with that mutex released. The
// loop ends through exit(), which is also where closed input or a signal leads when no quit
// handler is set.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rounds to whole pixels and keeps the result between 1 and the largest uint32_t; a scale below 1
// counts as 1. A logical 801 at scale 1.5 is 1201.5 and becomes 1202.
uint32_t to_physical(double logical, double scale) {
  double physical = std::round(logical * std::max(scale, 1.0));
  if (physical < 1) return 1;
  if (physical > 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(physical);
}

// Length shared by two spans, 0 when they do not meet: 0 to 100 and 60 to 160 share 40. The 64-bit
// arguments keep start + length from overflowing for 32-bit coordinates.
int64_t overlap(int64_t a_start, int64_t a_len, int64_t b_start, int64_t b_len) {
  return std::max<int64_t>(0, std::min(a_start + a_len, b_start + b_len) - std::max(a_start, b_start));
}

WindowEvent event_of(WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  return event;
}

WindowEvent moved_event(PhysicalPosition position) {
  WindowEvent event = event_of(WindowEventKind::Moved);
  event.position = position;
  return event;
}

WindowEvent resized_event(PhysicalSize size) {
  WindowEvent event = event_of(WindowEventKind::Resized);
  event.size = size;
  return event;
}

}  // namespace

// A window's state is what a snapshot shows, plus its event callbacks.
struct WindowData : HeadlessWindowSnapshot {
  std::vector<WindowEventCallback> callbacks;
};

// Held by shared_ptr so that queued tasks and reader threads can outlast the HeadlessShell object.
// Where both locks are needed, `mutex` comes first and queue_mutex second, as when a focus change
// posts its event; code holding queue_mutex must not take `mutex`.
struct HeadlessShell::Inner {
  HeadlessShell* self = nullptr;
  HeadlessOptions options;

  // Windows, focus, tray and handlers.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  std::shared_ptr<HeadlessWindow> focused;
  std::optional<TrayConfig> tray;
  CommandHandler command_handler;
  std::function<void(Shell&)> quit_handler;

  // The main-thread queue.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  // `stopping` asks run() to leave its loop; `stopped` comes later and makes post() refuse. What
  // is queued between the two is thrown away.
  bool stopping = false;
  bool stopped = false;
  int exit_code = 0;
  bool restart = false;

  // Bridge bookkeeping, touched on the main thread only.
  size_t pending_calls = 0;
  bool input_closed = false;
  bool quit_requested = false;

  std::mutex output_mutex;
  std::unique_ptr<ShellOperations> operations;
  int64_t next_listener_id = 1;

  // Work that waits for the bridge to open (under queue_mutex): queued behind the calls read by then.
  std::vector<std::function<void()>> held_for_bridge;
  bool bridge_open = false;

  // False once the shell has stopped, and the task is then dropped. The lock is released before
  // the notify, so the woken thread does not run straight into it.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopped) return false;
      queue.push_back(std::move(fn));
    }
    queue_cv.notify_one();
    return true;
  }

  // Before the bridge opens the task is set aside; afterwards this is an ordinary post. That puts
  // it behind the calls that were already waiting when the shell started.
  void post_after_waiting_calls(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopped) return;
      if (!bridge_open) {
        held_for_bridge.push_back(std::move(fn));
        return;
      }
      queue.push_back(std::move(fn));
    }
    queue_cv.notify_one();
  }

  // Called once the calls waiting at the start are queued (or none were).
  void open_bridge() {
    {
      std::lock_guard lock(queue_mutex);
      // Later calls do nothing. The flag and the move of the held tasks share one lock, so a task
      // posted at the same moment cannot slip ahead of them.
      if (bridge_open) return;
      bridge_open = true;
      if (stopped) return;
      for (auto& fn : held_for_bridge) queue.push_back(std::move(fn));
      held_for_bridge.clear();
    }
    queue_cv.notify_one();
  }

  // The lock keeps lines from different threads from mixing. A configured output gets the line
  // without a newline; stdout gets one, and a flush, so that a reader on a pipe sees the answer at
  // once.
  void write_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    if (options.output) {
      options.output(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Runs on the main thread.
  void fire(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event);
  void handle_line(const std::string& line, bool oversized);
  std::optional<Result<std::string>> event_operation(const std::string& name, const nlohmann::json& args);
  void maybe_quit();
  void request_quit();
  // The _locked functions expect the caller to hold `mutex`, which is not recursive.
  std::shared_ptr<HeadlessWindow> find_locked(std::string_view label) const;
  void focus_locked(const std::shared_ptr<HeadlessWindow>& window);
  void unfocus_locked(const std::shared_ptr<HeadlessWindow>& window);
  void destroy_locked(const std::shared_ptr<HeadlessWindow>& window);
};

// A window made of data alone. Its state is guarded by the shell's mutex, not by one of its own,
// so focus can pass between two windows in a single step.
class HeadlessWindow : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessShell::Inner> inner, WindowData data)
      : inner_(std::move(inner)), label_(data.config.label), data_(std::move(data)) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return with_live([&](HeadlessShell::Inner&) { data_.visible = true; });
  }
  // Hiding also gives up the focus, and Unfocused is queued if this window had it.
  Status hide() override {
    return with_live([&](HeadlessShell::Inner& inner) {
      data_.visible = false;
      inner.unfocus_locked(shared_from_this());
    });
  }
  // A hidden or minimised window is not focused, yet the call still succeeds.
  Status set_focus() override {
    return with_live([&](HeadlessShell::Inner& inner) {
      if (data_.visible && !data_.minimized) inner.focus_locked(shared_from_this());
    });
  }
  Status unminimize() override {
    return with_live([&](HeadlessShell::Inner&) { data_.minimized = false; });
  }
  Result<bool> is_visible() override {
    bool visible = false;
    VEL_CHECK(with_live([&](HeadlessShell::Inner&) { visible = data_.visible && !data_.minimized; }));
    return visible;
  }
  // Resized is posted when the size really differs. Setting the present size again succeeds
  // without an event; set_position works alike.
  Status set_size(PhysicalSize size) override {
    bool changed = false;
    VEL_CHECK(with_live([&](HeadlessShell::Inner&) {
      changed = !(data_.size == size);
      data_.size = size;
    }));
    if (changed) post_event(resized_event(size));
    return {};
  }
  Status set_position(PhysicalPosition position) override {
    bool changed = false;
    VEL_CHECK(with_live([&](HeadlessShell::Inner&) {
      changed = !(data_.position == position);
      data_.position = position;
    }));
    if (changed) post_event(moved_event(position));
    return {};
  }
  Result<PhysicalSize> inner_size() override {
    PhysicalSize size;
    VEL_CHECK(with_live([&](HeadlessShell::Inner&) { size = data_.size; }));
    return size;
  }
  Result<PhysicalPosition> outer_position() override {
    PhysicalPosition position;
    VEL_CHECK(with_live([&](HeadlessShell::Inner&) { position = data_.position; }));
    return position;
  }
  // Copies what it needs under the lock and compares the monitors after releasing it.
  Result<std::optional<Monitor>> current_monitor() override {
    PhysicalRect rect;
    std::vector<Monitor> monitors;
    VEL_CHECK(with_live([&](HeadlessShell::Inner& inner) {
      rect = {data_.position, data_.size};
      monitors = inner.options.monitors;
    }));
    return nearest_monitor(rect, monitors);
  }
  // Nothing is executed: the scripts are collected in order for a snapshot to show.
  Status eval(std::string_view script) override {
    return with_live([&](HeadlessShell::Inner&) { data_.evaluated_scripts.emplace_back(script); });
  }
  Status start_dragging() override {
    return with_live([&](HeadlessShell::Inner&) { ++data_.drag_requests; });
  }
  // Closes at once, without CloseRequested; that question is asked when a user's close is
  // simulated through user_close().
  Status close() override {
    return with_live([&](HeadlessShell::Inner& inner) { inner.destroy_locked(shared_from_this()); });
  }
  // There are no decorations to measure, so inner and outer values are equal. The scale comes from
  // the nearest monitor; with no monitors, WindowFacts keeps its default.
  Result<WindowFacts> facts() override {
    WindowFacts f;
    std::vector<Monitor> monitors;
    VEL_CHECK(with_live([&](HeadlessShell::Inner& inner) {
      f.title = data_.config.title;
      f.inner_position = f.outer_position = data_.position;
      f.inner_size = f.outer_size = data_.size;
      f.visible = data_.visible && !data_.minimized;
      f.focused = data_.focused;
      f.minimized = data_.minimized;
      f.maximized = data_.maximized;
      f.decorated = data_.config.decorations;
      f.resizable = data_.config.resizable;
      f.always_on_top = data_.config.always_on_top;
      monitors = inner.options.monitors;
    }));
    if (auto m = nearest_monitor({f.outer_position, f.outer_size}, monitors)) f.scale_factor = m->scale_factor;
    return f;
  }
  Status toggle_maximize() override {
    return with_live([&](HeadlessShell::Inner&) {
      // A window that is maximised already may be restored even if it is not resizable.
      if (data_.config.resizable || data_.maximized) data_.maximized = !data_.maximized;
    });
  }
  void on_window_event(WindowEventCallback callback) override {
    auto inner = inner_.lock();
    if (!inner) return;
    std::lock_guard lock(inner->mutex);
    data_.callbacks.push_back(std::move(callback));
  }

  // The rest is for the shell, under its lock.
  WindowData& data() { return data_; }
  // Carries a copy of the event to the queue, so it may be called with the shell's mutex held. The
  // task owns the window too, which lets Destroyed reach the callbacks after the shell has dropped
  // it.
  void post_event(WindowEvent event) {
    auto inner = inner_.lock();
    if (!inner) return;
    auto self = shared_from_this();
    inner->post([inner, self, event] { inner->fire(self, event); });
  }

  // Picks the monitor that shares the largest area with the rectangle. A window 800 by 600 at x =
  // 1600, across two monitors 1920 wide, has 320 * 600 = 192000 on the first and 480 * 600 =
  // 288000 on the second, so the second wins. On a tie the earlier one stays.
  static std::optional<Monitor> nearest_monitor(const PhysicalRect& rect, const std::vector<Monitor>& monitors) {
    if (monitors.empty()) return std::nullopt;
    const Monitor* best = nullptr;
    int64_t best_area = 0;
    for (const auto& m : monitors) {
      int64_t area = overlap(rect.position.x, rect.size.width, m.bounds.position.x, m.bounds.size.width) *
                     overlap(rect.position.y, rect.size.height, m.bounds.position.y, m.bounds.size.height);
      if (area > best_area) best = &m, best_area = area;
    }
    if (best) return *best;
    // No overlap: the monitor whose centre is closest to the window's centre.
    auto centre_distance = [&](const Monitor& m) {
      // Halves are taken in floating point so that odd sizes keep their true centre. Squared
      // distances are enough for comparing.
      double dx = (rect.position.x + rect.size.width / 2.0) - (m.bounds.position.x + m.bounds.size.width / 2.0);
      double dy = (rect.position.y + rect.size.height / 2.0) - (m.bounds.position.y + m.bounds.size.height / 2.0);
      return dx * dx + dy * dy;
    };
    return *std::min_element(monitors.begin(), monitors.end(),
                             [&](const Monitor& a, const Monitor& b) { return centre_distance(a) < centre_distance(b); });
  }

 private:
  // Runs `fn` under the shell's mutex after checking that shell and window are still there. `fn`
  // must keep to the _locked helpers: calling a public window operation from it would lock the
  // same mutex again.
  template <class Fn>
  Status with_live(Fn&& fn) {
    auto inner = inner_.lock();
    if (!inner) return Error("the window shell has stopped");
    std::lock_guard lock(inner->mutex);
    if (data_.destroyed) return Error("window `" + label_ + "` is closed");
    fn(*inner);
    return {};
  }

  std::weak_ptr<HeadlessShell::Inner> inner_;
  const std::string label_;
  // Guarded by the shell's mutex; label_ is const and can be read without it.
  WindowData data_;
};

void HeadlessShell::Inner::fire(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event) {
  std::vector<WindowEventCallback> callbacks;
  {
    std::lock_guard lock(mutex);
    // Copied so that callbacks run unlocked and may use the shell or register more callbacks.
    callbacks = window->data().callbacks;
  }
  // The callbacks share one event, so a prevent_close set by an early one is still there for the
  // check below.
  for (auto& callback : callbacks) callback(event);
  if (event.kind == WindowEventKind::CloseRequested && !event.prevent_close) {
    std::lock_guard lock(mutex);
    // Checked again, because a callback may have closed the window itself; destroying twice would
    // queue a second Destroyed.
    if (!window->data().destroyed) destroy_locked(window);
  }
}

std::shared_ptr<HeadlessWindow> HeadlessShell::Inner::find_locked(std::string_view label) const {
  for (const auto& w : windows)
    if (w->label() == label) return w;
  return nullptr;
}

void HeadlessShell::Inner::focus_locked(const std::shared_ptr<HeadlessWindow>& window) {
  if (focused == window) return;
  // `previous` is a copy on purpose: unfocus_locked takes a reference and resets `focused`, so
  // handing it `focused` itself would leave it with a null window. Unfocused for the old window is
  // queued ahead of Focused for the new one.
  if (auto previous = focused) unfocus_locked(previous);
  focused = window;
  window->data().focused = true;
  window->post_event(event_of(WindowEventKind::Focused));
}

// Does nothing for a window without the focus, so callers need not check first.
void HeadlessShell::Inner::unfocus_locked(const std::shared_ptr<HeadlessWindow>& window) {
  if (focused != window) return;
  focused.reset();
  window->data().focused = false;
  window->post_event(event_of(WindowEventKind::Unfocused));
}

// Queues Unfocused, if it applies, and then Destroyed. The argument must be a pointer of the
// caller's own, not an element of `windows`, which the erase would overwrite. The label is free
// for a new window straight away.
void HeadlessShell::Inner::destroy_locked(const std::shared_ptr<HeadlessWindow>& window) {
  unfocus_locked(window);
  window->data().destroyed = true;
  window->data().visible = false;
  std::erase(windows, window);
  window->post_event(event_of(WindowEventKind::Destroyed));
}

// Handles one input line on the main thread. Blank lines are skipped quietly. A line without a
// readable id is reported on stderr, since there is no id to answer to.
void HeadlessShell::Inner::handle_line(const std::string& line, bool oversized) {
  std::optional<BridgeRequest> request;
  if (oversized) {
    request = oversized_bridge_request(line);
  } else {
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) return;
    request = read_bridge_request(line);
  }
  if (!request) {
    std::fprintf(stderr, "headless bridge: ignored a line without a readable id\n");
    return;
  }
  const std::string id_text = request->id;
  // Weak, because a command may keep its reply for long; an answer that comes after the shell is
  // gone is dropped.
  std::weak_ptr<Inner> weak = self->inner_;
  // The answer is written on the thread that gives it, but the count is lowered by a posted task,
  // because pending_calls belongs to the main thread. The answer is thus out before maybe_quit()
  // can end the loop on its account.
  auto reply = std::make_shared<CommandReply>([weak, id_text](bool resolved, std::string json_text) {
    auto inner = weak.lock();
    if (!inner) return;
    inner->write_line(bridge_answer_line(id_text, resolved, json_text));
    inner->post([inner] {
      --inner->pending_calls;
      inner->maybe_quit();
    });
  });
  // Counted before anything can reply, the error and refusal paths included, so that each
  // decrement has its increment.
  ++pending_calls;
  if (request->error) {
    reply->reject(nlohmann::json(*request->error));
    return;
  }

  CommandHandler handler;
  CallAuthorizer authorize;
  {
    // Both functions are copied and then called without the lock, so they may call back into the
    // shell.
    std::lock_guard lock(mutex);
    handler = command_handler;
    authorize = options.authorize_call;
  }
  if (authorize) {
    PageCaller caller;
    caller.window_label = request->window;
    caller.local = true;
    Status allowed = authorize(request->name, caller);
    if (!allowed.ok()) {
      reply->reject(nlohmann::json(allowed.error().message()));
      return;
    }
  }
  CommandCall call;
  // The name and window label are moved out here, after the authorizer has had its use of them.
  call.name = std::move(request->name);
  call.args = std::move(request->args);
  call.reply = reply;
  call.window_label = std::move(request->window);
  dispatch_page_call(
      *self, *operations,
      [this](const std::string& name, const nlohmann::json& args) { return event_operation(name, args); }, handler,
      std::move(call));
}

// Pages' event listeners have no page to reach here: every event is a line of the output anyway.
std::optional<Result<std::string>> HeadlessShell::Inner::event_operation(const std::string& name,
                                                                         const nlohmann::json& args) {
  // nullopt means the name is not handled here, which is different from an error result.
  if (!name.starts_with("event.")) return std::nullopt;
  auto text_arg = [&](const char* key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return Error(std::string("missing field `") + key + "`");
    return it->get<std::string>();
  };
  const nlohmann::json payload = args.value("payload", nlohmann::json(nullptr));
  if (name == "event.listen") {
    // Checks that the field is there and is a string; its value is not needed, since no listener
    // is stored.
    VEL_TRY(text_arg("event"));
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer()) return Result<std::string>(Error("missing field `handler`"));
    // The result is JSON text: the number is returned as its digits, and the operations without a
    // value return `null`. Ids start at 1 and rise.
    return Result<std::string>(std::to_string(next_listener_id++));
  }
  if (name == "event.unlisten") {
    // With no stored listeners there is nothing to look up, so an id that was not handed out is
    // accepted as well.
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return Result<std::string>(Error("missing field `eventId`"));
    return Result<std::string>(std::string("null"));
  }
  if (name == "event.emit" || name == "event.emit_to") {
    std::string event = VEL_TRY(text_arg("event"));
    // Both forms write the same line; the target of emit_to does not appear in it.
    write_line(bridge_event_line(event, dump(payload)));
    return Result<std::string>(std::string("null"));
  }
  return std::nullopt;
}

// Quits when the input has ended and the last answer is out. Tried at the end of the input and
// after each answer, since either may come last.
void HeadlessShell::Inner::maybe_quit() {
  if (!input_closed || pending_calls != 0 || quit_requested) return;
  request_quit();
}

void HeadlessShell::Inner::request_quit() {
  // Set before the handler runs, so maybe_quit() and further signals do not ask again while the
  // program is deciding.
  quit_requested = true;
  std::function<void(Shell&)> handler;
  {
    std::lock_guard lock(mutex);
    handler = quit_handler;
  }
  if (handler)
    handler(*self);
  else
    self->exit(0);
}

HeadlessShell::HeadlessShell(HeadlessOptions options) : inner_(std::make_shared<Inner>()) {
  inner_->self = this;
  inner_->options = std::move(options);
  // Created after the options are stored, because it reads the identity from them.
  inner_->operations = std::make_unique<ShellOperations>(inner_->options.identity);
}

HeadlessShell::~HeadlessShell() {
  std::lock_guard lock(inner_->queue_mutex);
  inner_->stopped = true;
  // Queued tasks hold Inner strongly while Inner holds the queue; clearing it breaks that circle.
  // With `stopped` set, posts from remaining holders are refused.
  inner_->queue.clear();
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(inner_->mutex);
  return inner_->find_locked(label);
}

std::vector<std::shared_ptr<Window>> HeadlessShell::windows() {
  std::lock_guard lock(inner_->mutex);
  return {inner_->windows.begin(), inner_->windows.end()};
}

Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowConfig& config) {
  if (config.label.empty()) return Error("a window needs a label");
  // Held from the label check to the push, so two calls with the same label cannot both succeed.
  std::lock_guard lock(inner_->mutex);
  if (inner_->find_locked(config.label)) return Error("a window labelled `" + config.label + "` exists already");

  WindowData data;
  data.config = config;
  data.visible = config.visible;
  const auto& monitors = inner_->options.monitors;
  Monitor placement = monitors.empty() ? Monitor{} : monitors.front();
  if (config.position) {
    data.position = *config.position;
    // A requested position is matched as a rectangle of one pixel, because the physical size is
    // not known until the monitor, and with it the scale, has been chosen.
    if (auto m = HeadlessWindow::nearest_monitor({*config.position, {1, 1}}, monitors)) placement = *m;
  }
  data.size = {to_physical(config.inner_size.width, placement.scale_factor),
               to_physical(config.inner_size.height, placement.scale_factor)};
  if (!config.position) {
    // Centres the window on the first monitor: 800 on 1920 starts at 560. The signed 64-bit
    // difference lets an oversized window hang over evenly: 1280 - 1600 = -320 gives an offset of
    // -160, where unsigned values would wrap.
    const auto& b = placement.bounds;
    data.position = {static_cast<int32_t>(b.position.x + (static_cast<int64_t>(b.size.width) - data.size.width) / 2),
                     static_cast<int32_t>(b.position.y + (static_cast<int64_t>(b.size.height) - data.size.height) / 2)};
  }
  auto window = std::make_shared<HeadlessWindow>(inner_, std::move(data));
  inner_->windows.push_back(window);
  // Queues Focused although no callback can be registered yet; one added before the loop reaches
  // the event still hears it.
  if (config.visible && config.focused) inner_->focus_locked(window);
  return std::shared_ptr<Window>(window);
}

Result<std::vector<Monitor>> HeadlessShell::monitors() { return inner_->options.monitors; }

Result<PhysicalPosition> HeadlessShell::cursor_position() {
  // There is no real pointer: with monitors configured, the answer is the first one's top left
  // corner.
  if (inner_->options.monitors.empty()) return Error("the pointer's position is unknown");
  return inner_->options.monitors.front().bounds.position;
}

// Written at once on the calling thread, not queued, so it can appear ahead of events and calls
// still waiting.
Status HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  inner_->write_line(bridge_event_line(event, dump(payload)));
  return {};
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(inner_->mutex);
  inner_->command_handler = std::move(handler);
}

Status HeadlessShell::create_tray(TrayConfig config) {
  std::lock_guard lock(inner_->mutex);
  if (inner_->tray) return Error("the tray icon exists already");
  inner_->tray = std::move(config);
  return {};
}

void HeadlessShell::run_on_main_thread(std::function<void()> fn) { inner_->post(std::move(fn)); }

void HeadlessShell::run_after_waiting_calls(std::function<void()> fn) {
  inner_->post_after_waiting_calls(std::move(fn));
}

// The first call decides the code and later ones are ignored. It just raises a flag: the task in
// hand finishes, and run() then leaves without running what is queued.
void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(inner_->queue_mutex);
    if (inner_->stopping) return;
    inner_->stopping = true;
    inner_->exit_code = code;
  }
  inner_->queue_cv.notify_all();
}

void HeadlessShell::restart() {
  {
    std::lock_guard lock(inner_->queue_mutex);
    // Set before exit() wakes the loop, so that run() finds it when it reads the flags.
    inner_->restart = true;
  }
  exit(0);
}

void HeadlessShell::set_quit_request_handler(std::function<void(Shell&)> handler) {
  std::lock_guard lock(inner_->mutex);
  inner_->quit_handler = std::move(handler);
}

// An oversized line is cut to its first 4096 bytes before it is queued, so the rest does not
// occupy memory. The flag travels along, and handle_line looks for the id in what is left.
void HeadlessShell::submit_line(std::string line) {
  auto inner = inner_;
  const bool oversized = line.size() > kMaxBridgeCall;
  if (oversized) {
    line.resize(4096);
    line.shrink_to_fit();
  }
  inner->post([inner, line = std::move(line), oversized] { inner->handle_line(line, oversized); });
}

// Goes through the queue, so lines submitted earlier are handled, and counted as pending, before
// the end of the input is noticed.
void HeadlessShell::close_input() {
  auto inner = inner_;
  inner->post([inner] {
    inner->input_closed = true;
    inner->maybe_quit();
  });
}

void HeadlessShell::user_close(std::string_view label) {
  auto inner = inner_;
  inner->post([inner, label = std::string(label)] {
    std::shared_ptr<HeadlessWindow> window;
    {
      std::lock_guard lock(inner->mutex);
      window = inner->find_locked(label);
    }
    // Fired after the lock is released, because fire() takes it. The window is destroyed there
    // unless a callback prevents it.
    if (window) inner->fire(window, event_of(WindowEventKind::CloseRequested));
  });
}

void HeadlessShell::user_focus(std::string_view label) {
  auto inner = inner_;
  inner->post([inner, label = std::string(label)] {
    std::lock_guard lock(inner->mutex);
    if (auto window = inner->find_locked(label)) inner->focus_locked(window);
  });
}

void HeadlessShell::user_unfocus(std::string_view label) {
  auto inner = inner_;
  inner->post([inner, label = std::string(label)] {
    std::lock_guard lock(inner->mutex);
    if (auto window = inner->find_locked(label)) inner->unfocus_locked(window);
  });
}

// Already on the main thread, it fires Moved directly and does not queue it. Unlike set_position,
// it reports the move even when the position is unchanged.
void HeadlessShell::user_move(std::string_view label, PhysicalPosition position) {
  auto inner = inner_;
  inner->post([inner, label = std::string(label), position] {
    std::shared_ptr<HeadlessWindow> window;
    {
      std::lock_guard lock(inner->mutex);
      window = inner->find_locked(label);
      if (!window) return;
      window->data().position = position;
    }
    inner->fire(window, moved_event(position));
  });
}

// Takes the focus away as well. No event exists here for the minimising itself, so callbacks hear
// Unfocused at most.
void HeadlessShell::user_minimize(std::string_view label) {
  auto inner = inner_;
  inner->post([inner, label = std::string(label)] {
    std::lock_guard lock(inner->mutex);
    auto window = inner->find_locked(label);
    if (!window) return;
    window->data().minimized = true;
    inner->unfocus_locked(window);
  });
}

void HeadlessShell::tray_icon_event(TrayIconEvent event) {
  auto inner = inner_;
  inner->post([inner, event] {
    std::function<void(Shell&, const TrayIconEvent&)> callback;
    {
      std::lock_guard lock(inner->mutex);
      // Copied out under the lock and called without it, so the callback may use the shell.
      // Without a tray, or without a callback, nothing happens; tray_menu_select works the same
      // way.
      if (inner->tray) callback = inner->tray->on_icon_event;
    }
    if (callback) callback(*inner->self, event);
  });
}

void HeadlessShell::tray_menu_select(std::string item_id) {
  auto inner = inner_;
  inner->post([inner, item_id = std::move(item_id)] {
    std::function<void(Shell&, const std::string&)> callback;
    {
      std::lock_guard lock(inner->mutex);
      if (inner->tray) callback = inner->tray->on_menu_event;
    }
    if (callback) callback(*inner->self, item_id);
  });
}

std::optional<TrayConfig> HeadlessShell::tray() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->tray;
}

std::optional<HeadlessWindowSnapshot> HeadlessShell::snapshot(std::string_view label) const {
  std::lock_guard lock(inner_->mutex);
  auto window = inner_->find_locked(label);
  if (!window) return std::nullopt;
  const WindowData& d = window->data();
  // The cast copies the snapshot part alone and leaves the callbacks behind.
  return static_cast<const HeadlessWindowSnapshot&>(d);
}

namespace {

// Goes to the back of the queue again until nothing is queued behind it, so the events that
// earlier tasks posted in turn are carried out too. Dropped unrun, it breaks its promise.
struct DrainMarker {
  std::shared_ptr<HeadlessShell::Inner> inner;
  std::shared_ptr<std::promise<void>> done;
  void operator()() const;
};

}  // namespace

// If something is queued behind it, it posts a copy of itself and returns, leaving the promise to
// that copy. Should the post be refused because the shell has stopped, it falls through and
// fulfils the promise, so the waiter is let go.
void DrainMarker::operator()() const {
  bool idle;
  {
    std::lock_guard lock(inner->queue_mutex);
    idle = inner->queue.empty();
  }
  if (!idle && inner->post(*this)) return;
  done->set_value();
}

// Blocks until the queue has run dry. Call it from another thread than the one in run(), which
// would otherwise wait for itself.
void HeadlessShell::sync() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The promise is moved into the marker, leaving no reference here. If the marker is dropped
  // unrun, the promise dies with it and the future becomes ready; a reference kept here would make
  // the wait endless.
  if (!inner_->post(DrainMarker{inner_, std::move(done)})) return;
  future.wait();
}

namespace {

// The bridge's input: lines read from fd until it ends or stop_fd becomes readable, each handed to
// `line`. `opened` is told once the lines of what was waiting at the start are handed on (or nothing
// was waiting), `end` once the input has ended.
class InputLines {
 public:
  InputLines(int fd, int stop_fd, BridgeLineReader::Sink line, std::function<void()> opened,
             std::function<void()> end)
      : fd_(fd), stop_fd_(stop_fd), line_(std::move(line)), opened_(std::move(opened)), end_(std::move(end)) {}

  // The first look, which does not wait: input that comes later is not waiting at the start. False
  // once nothing more is to be read.
  bool read_waiting() { return step(false); }
  // Reads on, waiting for input.
  void read_rest() {
    while (step(true)) {
    }
  }

 private:
  // Does one round: waits or looks, then reads one chunk at most. True means there may be more to
  // read. The first look thus takes up to 65536 bytes, and the rest is left to the reader thread.
  bool step(bool wait) {
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, wait ? -1 : 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ended();
      }
      if (ready == 0) {
        // Nothing was waiting, which settles the question of what was there at the start, so the
        // bridge can open.
        tell();
        return true;
      }
      // Looked at before the input, so a steady stream of lines cannot hold up the stop. Neither
      // finish nor `end` is called in this case.
      if (fds[1].revents) return false;  // the shell is stopping
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        // Back to poll: nothing was lost, and without data poll does the waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        std::fprintf(stderr, "headless bridge: reading the input failed: %s\n", os_error_text(errno).c_str());
        return ended();
      }
      if (n == 0) return ended();
      // A chunk may end in the middle of a line; reader_ lives across calls to join the pieces.
      reader_.feed(std::string_view(chunk, static_cast<size_t>(n)), line_);
      tell();
      return true;
    }
  }
  void tell() {
    if (!told_) opened_();
    told_ = true;
  }
  // The order matters: what the reader still holds is handed on first, then the bridge opens, and
  // the end comes last, so close_input() is queued behind the final calls. A read error ends the
  // input in the same way.
  bool ended() {
    reader_.finish(line_);
    tell();
    end_();
    return false;
  }

  int fd_;
  int stop_fd_;
  BridgeLineReader::Sink line_;
  std::function<void()> opened_;
  std::function<void()> end_;
  BridgeLineReader reader_;
  bool told_ = false;
};

}  // namespace

namespace {

// The write end of the running shell's signal pipe; the handler only writes one byte to it.
std::atomic<int> signal_pipe_write{-1};

// Runs inside whatever code the signal interrupted, so it restores errno and keeps to write(),
// which is allowed there. The quit request itself is made by the watcher thread.
void on_quit_signal(int) {
  const int saved = errno;
  const int fd = signal_pipe_write.load();
  if (fd >= 0) (void)!::write(fd, "q", 1);
  errno = saved;
}

// Turns SIGTERM and SIGINT into quit requests on the main thread while it lives.
class QuitSignals {
 public:
  QuitSignals(const std::shared_ptr<HeadlessShell::Inner>& inner) {
    // Without a pipe the signals keep their former handling. The write end stays non-blocking, so
    // the handler cannot hang on a full pipe; the read end is set back to blocking below, so the
    // watcher can sleep in read().
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Published before the handlers are installed, so the first signal already finds somewhere to
    // write.
    signal_pipe_write = pipe_[1];
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
    ::fcntl(pipe_[0], F_SETFL, 0);
    watcher_ = std::thread([this, inner] {
      char byte;
      // `q` is a signal and `x` comes from the destructor. Bytes arrive in order, so signals
      // written earlier are passed on before the thread ends.
      while (::read(pipe_[0], &byte, 1) == 1 && byte == 'q') {
        inner->post([inner] {
          // Checked inside the task, because quit_requested belongs to the main thread. Several
          // signals in a row lead to one request.
          if (!inner->quit_requested) inner->request_quit();
        });
      }
    });
  }
  ~QuitSignals() {
    // No thread means that the constructor gave up early and there is nothing to undo.
    if (!watcher_.joinable()) return;
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    // By now the old handlers are back. The descriptor is withdrawn before the pipe is closed, and
    // the watcher is joined before that too, so neither is left using a closed one.
    signal_pipe_write = -1;
    (void)!::write(pipe_[1], "x", 1);
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::thread watcher_;
};

}  // namespace

// Runs setup, starts the input and then works through the queue on the calling thread, which is
// the main thread from then on. Returns the code given to exit(), or 101 when setup or the stop
// pipe fails.
int HeadlessShell::run(std::function<Status(Shell&)> setup) {
  if (setup) {
    // Comes before input is read, so windows and handlers made in setup are in place for the first
    // call. Tasks it posts wait in the queue until the loop starts.
    Status status = setup(*this);
    if (!status.ok()) {
      std::fprintf(stderr, "error while setting up the application: %s\n", status.error().full().c_str());
      return 101;
    }
  }

  std::optional<QuitSignals> signals;
  if (inner_->options.quit_on_signals) signals.emplace(inner_);
  int stop_pipe[2] = {-1, -1};
  std::thread reader;
  // A negative descriptor means that there is no input to read. Otherwise a second pipe is needed
  // to wake the reader out of poll() when the shell stops.
  if (inner_->options.input_fd >= 0) {
    if (::pipe(stop_pipe) != 0) {
      std::fprintf(stderr, "headless bridge: %s\n", os_error_text(errno).c_str());
      return 101;
    }
    auto inner = inner_;
    // Shared, because the reader thread, started from a queued task, uses it after this block has
    // ended.
    auto input = std::make_shared<InputLines>(
        inner_->options.input_fd, stop_pipe[0],
        [inner](std::string line, bool oversized) {
          inner->post([inner, line = std::move(line), oversized] { inner->handle_line(line, oversized); });
        },
        [inner] { inner->open_bridge(); }, [this] { close_input(); });
    // What waits at the start is read here, so its calls are answered without waiting for another
    // thread to be scheduled; a thread started behind them reads the rest.
    if (input->read_waiting())
      inner_->post([&reader, input] { reader = std::thread([input] { input->read_rest(); }); });
  } else {
    // Lines come through submit_line: none is waiting yet.
    inner_->open_bridge();
  }

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(inner_->queue_mutex);
      inner_->queue_cv.wait(lock, [&] { return inner_->stopping || !inner_->queue.empty(); });
      // Stopping wins over waiting tasks: whatever is still queued is not run.
      if (inner_->stopping) break;
      task = std::move(inner_->queue.front());
      inner_->queue.pop_front();
    }
    // Run without the lock, so that the task itself can post.
    task();
  }

  int code;
  bool restart;
  {
    std::lock_guard lock(inner_->queue_mutex);
    // From here posts are refused. Clearing also drops the task that would start the reader, if it
    // has not run, so `reader` cannot change any more below.
    inner_->stopped = true;
    inner_->queue.clear();
    code = inner_->exit_code;
    restart = inner_->restart;
  }
  // The byte makes stop_fd readable and ends the reader's poll; the pipe is closed after the join,
  // when nobody polls it.
  if (reader.joinable()) {
    (void)!::write(stop_pipe[1], "x", 1);
    reader.join();
  }
  if (stop_pipe[0] >= 0) {
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
  }
  // Done last, when the reader is finished and its pipe closed. Without an argv there is no
  // command line to start again, and the exit code is returned as usual.
  if (restart && !inner_->options.argv.empty()) return restart_current_process(inner_->options.argv);
  return code;
}

}  // namespace velmora::platform
