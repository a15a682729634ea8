// The page-side halves of the command bridge and of the process and updater components.
#include "desktop/src/app/global_api_scripts.h"

#include <map>

#include <nlohmann/json.hpp>

#include "desktop/src/app/access_control.h"

namespace velmora::desktop {
namespace {

// Builds the page's script interface in three steps: the shell script makes the global object, and
// the process and updater scripts extend it. A page call passes through invoke, which files its
// promise under a fresh id, posts JSON and settles when receive gets that id back. Replies and
// callbacks draw ids from one counter, so no number names both. An unknown id is ignored, and a
// throwing post removes its entry and rejects. The operation table is filled in from C++ before
// the script is handed out, and the guard at the top makes a second run in the same page do
// nothing.
constexpr const char* kShellScript = R"js((function () {
  "use strict";
  if (window.__VELMORA_SHELL__) return;
  var ipc = window.__VELMORA_IPC__ || (window.__VELMORA_IPC__ = {});
  var nextId = 1, replies = {}, callbacks = {}, mockHandler = null;

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks[id] = function (value) {
      if (once) delete callbacks[id];
      return typeof fn === "function" ? fn(value) : undefined;
    };
    return id;
  }
  function unregisterCallback(id) { delete callbacks[id]; }

  function invoke(cmd, args) {
    args = args === undefined ? {} : args;
    if (mockHandler) {
      try { return Promise.resolve(mockHandler(cmd, args)); } catch (e) { return Promise.reject(e); }
    }
    return new Promise(function (resolve, reject) {
      if (typeof ipc.post !== "function") { reject("The window shell's command bridge is unavailable"); return; }
      var id = nextId++;
      replies[id] = { resolve: resolve, reject: reject };
      try { ipc.post(JSON.stringify({ id: id, cmd: cmd, args: args })); }
      catch (e) { delete replies[id]; reject(String(e && e.message || e)); }
    });
  }

  ipc.receive = function (message) {
    if (!message) return;
    if (message.callback !== undefined) {
      var callback = callbacks[message.callback];
      if (callback) callback(message.value);
      return;
    }
    var reply = replies[message.id];
    if (!reply) return;
    delete replies[message.id];
    (message.ok ? reply.resolve : reply.reject)(message.value);
  };

  function camel(name) { return name.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); }); }
  function moduleApi(module, operations) {
    var api = {};
    operations.forEach(function (op) {
      api[camel(op)] = function (args) { return invoke(module + "." + op, args); };
    });
    return api;
  }

  var operations = __OPERATIONS__;
  var shell = {};
  Object.keys(operations).forEach(function (module) { shell[module] = moduleApi(module, operations[module]); });

  shell.invoke = invoke;
  shell.core = { invoke: invoke, transformCallback: transformCallback, unregisterCallback: unregisterCallback };
  shell.assetUrl = function (localPath) {
    var origin = ipc.assetOrigin || "asset://localhost/";
    return origin + encodeURIComponent(localPath);
  };
  shell.core.assetUrl = shell.assetUrl;

  shell.event.listen = function (event, handler, options) {
    var handlerId = transformCallback(handler);
    var target = options && options.target !== undefined ? options.target : { kind: "Any" };
    return invoke("event.listen", { event: event, target: target, handler: handlerId }).then(function (eventId) {
      return function () {
        unregisterCallback(handlerId);
        return invoke("event.unlisten", { event: event, eventId: eventId });
      };
    }, function (error) {
      unregisterCallback(handlerId);
      throw error;
    });
  };
  shell.event.emit = function (event, payload) { return invoke("event.emit", { event: event, payload: payload }); };
  shell.event.emitTo = function (target, event, payload) {
    return invoke("event.emit_to", { target: target, event: event, payload: payload });
  };

  shell.dpi = {
    toPhysical: function (size, scale) { return { width: Math.round(size.width * scale), height: Math.round(size.height * scale) }; },
    toLogical: function (size, scale) { return { width: size.width / scale, height: size.height / scale }; }
  };
  shell.mocks = {
    mockIPC: function (handler) { mockHandler = handler; },
    clearMocks: function () { mockHandler = null; }
  };
  shell.webviewWindow = Object.assign({}, shell.window, shell.webview);

  window.__VELMORA_SHELL__ = shell;
})();
)js";

// Needs the global object from the shell script and leaves quietly when it is absent. Both members
// go through shell.invoke, so a handler set with mockIPC catches them too. A call of exit()
// without an argument sends code 0, and relaunch() is sent under the different name
// process.restart.
constexpr const char* kProcessScript = R"js((function () {
  "use strict";
  var shell = window.__VELMORA_SHELL__;
  if (!shell) return;
  shell.process = {
    exit: function (code) { return shell.invoke("process.exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return shell.invoke("process.restart", {}); }
  };
})();
)js";

// check() resolves to null when the answer is empty, otherwise to an Update that carries the
// answer's fields. Its rid field ties later download and install calls to that answer, so the
// metadata must contain it. The onEvent function is registered without the once flag, which lets
// one callback id serve repeated progress messages.
constexpr const char* kUpdaterScript = R"js((function () {
  "use strict";
  var shell = window.__VELMORA_SHELL__;
  if (!shell) return;
  function Update(metadata) { Object.assign(this, metadata); }
  Update.prototype.download = function (onEvent) {
    return shell.invoke("updater.download", { rid: this.rid, onEvent: shell.core.transformCallback(onEvent) });
  };
  Update.prototype.install = function () { return shell.invoke("updater.install", { rid: this.rid }); };
  Update.prototype.downloadAndInstall = function (onEvent) {
    return shell.invoke("updater.download_and_install", { rid: this.rid, onEvent: shell.core.transformCallback(onEvent) });
  };
  shell.updater = {
    check: function (options) {
      return shell.invoke("updater.check", options || {}).then(function (metadata) {
        return metadata ? new Update(metadata) : null;
      });
    }
  };
})();
)js";

// The modules of the page interface; the process and updater members come from their own scripts.
std::string operations_json() {
  // Groups operation names by module. The script turns each name into a camel-case method but
  // sends the original: emit_to in module event is called as shell.event.emitTo and posted as
  // event.emit_to. The script assigns to shell.event without creating it, so the table must
  // contain at least one operation of module event.
  std::map<std::string, nlohmann::json> modules;
  for (const auto& op : shell_operations()) {
    if (op.module == "process" || op.module == "updater") continue;
    auto& list = modules[std::string(op.module)];
    // The first operation of a module finds a fresh null entry, which becomes an array here; later
    // ones are appended in table order.
    if (list.is_null()) list = nlohmann::json::array();
    list.push_back(std::string(op.name));
  }
  // The JSON text is also a valid JavaScript object literal, so it can stand in the script without
  // being parsed there.
  return nlohmann::json(modules).dump();
}

}  // namespace

std::vector<std::string> global_api_scripts() {
  std::string shell = kShellScript;
  const std::string placeholder = "__OPERATIONS__";
  // The placeholder must stay in the script: if find came back empty-handed, replace would throw
  // std::out_of_range, which the context thread reports as a panic. Only the first occurrence is
  // replaced.
  shell.replace(shell.find(placeholder), placeholder.size(), operations_json());
  // The order matters, because the last two scripts return without adding anything when the shell
  // object does not exist yet.
  return {std::move(shell), kProcessScript, kUpdaterScript};
}

}  // namespace velmora::desktop
