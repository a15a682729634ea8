// A stand-in for the shell's page global, injected before any page script runs. It answers commands
// from window.__VELMORA_MOCK_CONFIG__ (replies, errors, backend replies keyed by target) and records
// every call in window.__velmoraMock.calls and how many replies of each command it handed over; tests
// fire events with window.__velmoraMock.emit. Commands
// named in config.hold stay unanswered until the test settles them (an action "working"), and
// setReply/setError change what later calls answer (the program's state moved on).
(function () {
  var config = window.__VELMORA_MOCK_CONFIG__ || {};
  var replies = config.replies || {};
  var errors = config.errors || {};
  var api = config.api || {};
  var delays = config.delays || {};
  var hold = config.hold || [];
  var held = [];
  var listeners = {};
  var calls = [];
  // Replies handed to the page so far, by command: a test waits for one to land, not for its call.
  var answered = {};

  function delivered(command) {
    answered[command] = (answered[command] || 0) + 1;
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function answer(command, args) {
    if (Object.prototype.hasOwnProperty.call(errors, command)) return { error: errors[command] };
    if (command === "desktop_api_request") {
      var url = args && args.request && args.request.url;
      if (Object.prototype.hasOwnProperty.call(api, url)) return { value: api[url] };
      return { value: { status: 404, ok: false, body: { error: "No such route: " + url } } };
    }
    if (Object.prototype.hasOwnProperty.call(replies, command)) {
      var reply = replies[command];
      // { __byArg: "url", values: {...}, otherwise: ... } answers by one argument's value.
      if (reply && typeof reply === "object" && typeof reply.__byArg === "string") {
        var key = args ? args[reply.__byArg] : undefined;
        return { value: Object.prototype.hasOwnProperty.call(reply.values, key) ? reply.values[key] : reply.otherwise };
      }
      return { value: reply };
    }
    return { value: null };
  }

  window.__velmoraMock = {
    calls: calls,
    emit: function (event, payload) {
      (listeners[event] || []).slice().forEach(function (handler) {
        handler({ event: event, payload: payload });
      });
      return (listeners[event] || []).length;
    },
    listenerCount: function (event) {
      return (listeners[event] || []).length;
    },
    setReply: function (command, value) {
      delete errors[command];
      replies[command] = value;
    },
    setError: function (command, text) {
      errors[command] = text;
    },
    answeredCount: function (command) {
      return answered[command] || 0;
    },
    heldCount: function (command) {
      return held.filter(function (item) { return item.command === command; }).length;
    },
    // Answers the oldest held call of `command` with { value } or { error }; false when none waits.
    settle: function (command, outcome) {
      for (var i = 0; i < held.length; i++) {
        if (held[i].command !== command) continue;
        var item = held.splice(i, 1)[0];
        if (outcome && "error" in outcome) item.reject(outcome.error);
        else item.resolve(clone(outcome ? outcome.value : null));
        delivered(command);
        return true;
      }
      return false;
    },
  };

  // A shell global without an invoke function counts as no bridge.
  if (config.noBridge) {
    window.__VELMORA_SHELL__ = { event: { listen: function () { calls.push({ command: "(listen)" }); return Promise.resolve(function () {}); } } };
    return;
  }
  if (config.initialRoute !== undefined) window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = config.initialRoute;

  window.__VELMORA_SHELL__ = {
    invoke: function (command, args) {
      calls.push({ command: command, args: clone(args) });
      if (hold.indexOf(command) >= 0) {
        return new Promise(function (resolve, reject) {
          held.push({ command: command, resolve: resolve, reject: reject });
        });
      }
      var result = answer(command, args || {});
      return new Promise(function (resolve, reject) {
        setTimeout(function () {
          if ("error" in result) reject(result.error);
          else resolve(clone(result.value));
          delivered(command);
        }, delays[command] || 0);
      });
    },
    assetUrl: function (localPath) {
      calls.push({ command: "(assetUrl)", args: { localPath: localPath } });
      return "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#22b8cf"/></svg>');
    },
    event: {
      listen: function (event, handler) {
        (listeners[event] = listeners[event] || []).push(handler);
        return Promise.resolve(function () {
          listeners[event] = (listeners[event] || []).filter(function (item) {
            return item !== handler;
          });
        });
      },
    },
  };
})();
