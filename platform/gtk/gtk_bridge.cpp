// The pages' command bridge in the GTK shell: a page's call arrives through the script-message handler,
// is checked, and runs as an event operation, a built-in operation or a program command; answers and
// events go back as scripts run in the page.
#include "platform/gtk/gtk_window.h"

namespace velmora::platform {

void GtkShell::Inner::emit_now(const std::string& event, const std::string& payload_text,
                               const std::optional<std::string>& only) {
  // Copied under the lock so that the scripts run without it. The copies keep each window object
  // alive, but one may be destroyed by now, hence the check below.
  std::vector<std::shared_ptr<GtkShellWindow>> targets;
  {
    std::lock_guard lock(mutex);
    targets = windows;
  }
  // Dumping the name gives a quoted, escaped literal for the script; payload_text must already be
  // JSON text, as it goes in unchanged.
  const std::string event_text = dump(nlohmann::json(event));
  for (auto& window : targets) {
    if (window->destroyed() || (only && window->label() != *only)) continue;
    // One window's matching listeners share a single script, and a window with none runs nothing.
    std::string calls;
    for (const auto& listener : window->listeners()) {
      if (listener.event == event) calls += bridge_listener_call(listener.handler, event_text, listener.id, payload_text);
    }
    if (!calls.empty()) window->run_script(bridge_guarded_script(calls));
  }
}

void GtkShell::Inner::handle_call(GtkShellWindow& caller, const std::string& message) {
  // Length picks the reader, so an oversized message never reaches read_bridge_request. When no
  // request comes back, the call is dropped without an answer.
  std::optional<BridgeRequest> request =
      message.size() > kMaxBridgeCall ? oversized_bridge_request(message) : read_bridge_request(message);
  if (!request) return;
  const std::string id_text = request->id;

  // The reply may outlive the page, so it holds shell and window weakly and remembers the
  // generation the call came from.
  std::weak_ptr<Inner> weak_inner = weak_from_this();
  std::weak_ptr<GtkShellWindow> weak_window = caller.shared_from_this();
  const uint64_t generation = caller.generation();
  auto reply = std::make_shared<CommandReply>([weak_inner, weak_window, generation, id_text](bool resolved,
                                                                                             std::string text) {
    auto inner = weak_inner.lock();
    if (!inner) return;
    // The text is placed in a script, so anything that is not JSON becomes a rejection carrying a
    // JSON string.
    if (!nlohmann::json::accept(text)) {
      resolved = false;
      text = dump(nlohmann::json("the command's answer is not JSON"));
    }
    std::string script = bridge_answer_script(id_text, resolved, text);
    // The generation is compared inside the posted step, as the window may change documents before
    // it runs; a late answer is then dropped.
    inner->run_or_post([weak_window, generation, script = std::move(script)] {
      auto window = weak_window.lock();
      if (window && !window->destroyed() && window->generation() == generation) window->run_script(script);
    });
  });
  auto reject = [&](const std::string& text) { reply->reject(nlohmann::json(text)); };
  if (request->error) return reject(*request->error);

  PageCaller page;
  page.window_label = caller.label();
  page.url = caller.caller_url();
  const std::string origin = page_origin();
  page.local = page.url == origin || starts_with(page.url, origin + "/");
  // When set, authorize_call decides for local pages too; without it only local pages get through.
  if (options.authorize_call) {
    Status allowed = options.authorize_call(request->name, page);
    if (!allowed.ok()) return reject(allowed.error().message());
  } else if (!page.local) {
    return reject("Command " + request->name + " not allowed by ACL");
  }

  CommandHandler handler;
  {
    // Taken as a copy so the dispatch below runs unlocked; event.emit takes this same mutex in
    // emit_now.
    std::lock_guard lock(mutex);
    handler = command_handler;
  }
  CommandCall call;
  // The name is moved out here, so the checks that read it must stay above.
  call.name = std::move(request->name);
  call.args = std::move(request->args);
  call.reply = reply;
  call.window_label = caller.label();
  auto window = caller.shared_from_this();
  dispatch_page_call(
      *self, *operations,
      [this, window](const std::string& name, const nlohmann::json& args) {
        return event_operation(*window, name, args);
      },
      handler, std::move(call));
}

// Listeners belong to the calling page: a new document in the window drops them.
std::optional<Result<std::string>> GtkShell::Inner::event_operation(GtkShellWindow& caller, const std::string& name,
                                                                    const nlohmann::json& args) {
  // An empty optional means the name is not handled here, as opposed to an Error, which is an
  // answer.
  if (!starts_with(name, "event.")) return std::nullopt;
  auto text_arg = [&](const char* key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return Error(std::string("missing field `") + key + "`");
    return it->get<std::string>();
  };
  auto payload_text = [&]() {
    auto it = args.find("payload");
    return it == args.end() ? std::string("null") : dump(*it);
  };
  using Answer = Result<std::string>;

  if (name == "event.listen") {
    std::string event = VEL_TRY(text_arg("event"));
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer()) return Answer(Error("missing field `handler`"));
    // The id is also the answer to the page, which passes it back as eventId to unlisten.
    const int64_t id = next_listener_id++;
    caller.listeners().push_back({std::move(event), id, *handler});
    return Answer(std::to_string(id));
  }
  if (name == "event.unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return Answer(Error("missing field `eventId`"));
    // Only the caller's own listeners are searched; an unknown id removes nothing and still
    // answers null.
    std::erase_if(caller.listeners(), [&](const auto& l) { return l.id == id->get<int64_t>(); });
    return Answer(std::string("null"));
  }
  if (name == "event.emit") {
    emit_now(VEL_TRY(text_arg("event")), payload_text(), std::nullopt);
    return Answer(std::string("null"));
  }
  if (name == "event.emit_to") {
    std::string event = VEL_TRY(text_arg("event"));
    // The target may be "main" or {"label": "main"}; in any other form `only` stays empty and the
    // event goes to every window.
    std::optional<std::string> only;
    auto target = args.find("target");
    if (target != args.end() && target->is_string()) {
      only = target->get<std::string>();
    } else if (target != args.end() && target->is_object()) {
      auto label = target->find("label");
      if (label != target->end() && label->is_string()) only = label->get<std::string>();
    }
    emit_now(event, payload_text(), only);
    return Answer(std::string("null"));
  }
  return std::nullopt;
}

}  // namespace velmora::platform
