// The one adapter between the dispatcher and a command's body: it reads the arguments in order (the
// first failure rejects the call), runs the body with them and writes its reply. Subsystems declare
// their commands in their own `…_commands` files through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop/src/command/command_args.h"
#include "platform/shell.h"

namespace velmora::desktop {

// The JSON text of the reply, or the error whose short text rejects the call unchanged.
using CommandResult = Result<std::string>;
using CommandGlue = CommandResult (*)(const CommandArgs& args);

// An argument key as a template argument.
template <size_t N>
struct ArgKey {
  char text[N];
  constexpr ArgKey(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Each parameter kind reads what it holds (`read`) and hands the body its view of it (`pass`).
namespace arg {

// The shared core, as `core::DesktopCore&`.
struct Core {
  static Result<std::shared_ptr<AppRuntime>> read(const CommandArgs& args) { return args.runtime(); }
  static core::DesktopCore& pass(const std::shared_ptr<AppRuntime>& runtime) { return *runtime->core; }
};

// The shared core as its handle, for bodies that keep it beyond the call.
struct CoreHandle {
  static Result<std::shared_ptr<AppRuntime>> read(const CommandArgs& args) { return args.runtime(); }
  static const core::CoreHandle& pass(const std::shared_ptr<AppRuntime>& runtime) { return runtime->core; }
};

// The whole AppRuntime (the core and the data folders).
struct Runtime {
  static Result<std::shared_ptr<AppRuntime>> read(const CommandArgs& args) { return args.runtime(); }
  static AppRuntime& pass(const std::shared_ptr<AppRuntime>& runtime) { return *runtime; }
};

// A subsystem's managed state, as `T&`.
template <class T>
struct State {
  static Result<std::shared_ptr<T>> read(const CommandArgs& args) { return args.state<T>(); }
  static T& pass(const std::shared_ptr<T>& state) { return *state; }
};

// The application handle (the window shell).
struct App {
  static Result<platform::Shell*> read(const CommandArgs& args) { return &args.app(); }
  static platform::Shell& pass(platform::Shell* app) { return *app; }
};

template <ArgKey Key>
struct Text {
  static Result<std::string> read(const CommandArgs& args) { return args.text(Key.view()); }
  static const std::string& pass(const std::string& value) { return value; }
};

template <ArgKey Key>
struct OptionalText {
  static Result<std::optional<std::string>> read(const CommandArgs& args) { return args.optional_text(Key.view()); }
  static const std::optional<std::string>& pass(const std::optional<std::string>& value) { return value; }
};

template <ArgKey Key>
struct Bool {
  static Result<bool> read(const CommandArgs& args) { return args.boolean(Key.view()); }
  static bool pass(bool value) { return value; }
};

template <ArgKey Key>
struct U32 {
  static Result<uint32_t> read(const CommandArgs& args) { return args.u32(Key.view()); }
  static uint32_t pass(uint32_t value) { return value; }
};

// A record in object or array form, read by `Reader`.
template <ArgKey Key, auto Reader>
struct Record {
  static auto read(const CommandArgs& args) { return args.record(Key.view(), Reader); }
  template <class R>
  static const R& pass(const R& value) {
    return value;
  }
};

}  // namespace arg

// How a body's outcome becomes the reply.
namespace reply {

inline const std::string kNull = "null";

// A `Status` body answers null.
struct Null {
  static CommandResult write(Status status) {
    if (!status.ok()) return std::move(status).error();
    return kNull;
  }
};

// A `Result<nlohmann::json>` body answers its value; writing fails on text that is not UTF-8.
struct Json {
  static CommandResult write(Result<nlohmann::json> value) {
    if (!value.ok()) return std::move(value).error();
    try {
      return value.value().dump();
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
  }
};

// A `Result<T>` body answers what `Writer(const T&)` writes.
template <auto Writer>
struct WrittenBy {
  template <class T>
  static CommandResult write(Result<T> value) {
    if (!value.ok()) return std::move(value).error();
    return Writer(value.value());
  }
};

}  // namespace reply

namespace command_detail {

template <class... Params>
struct ReadInOrder;

template <>
struct ReadInOrder<> {
  template <class F>
  static CommandResult run(const CommandArgs&, F&& with) {
    return with();
  }
};

template <class P, class... Rest>
struct ReadInOrder<P, Rest...> {
  template <class F>
  static CommandResult run(const CommandArgs& args, F&& with) {
    auto held = P::read(args);
    if (!held.ok()) return std::move(held).error();
    return ReadInOrder<Rest...>::run(args, [&](auto&&... rest) -> CommandResult {
      return with(P::pass(held.value()), std::forward<decltype(rest)>(rest)...);
    });
  }
};

}  // namespace command_detail

// command<body, reply kind, parameters...>: the glue of one command.
template <auto Body, class Reply, class... Params>
CommandResult command(const CommandArgs& args) {
  return command_detail::ReadInOrder<Params...>::run(
      args, [](auto&&... values) -> CommandResult { return Reply::write(Body(std::forward<decltype(values)>(values)...)); });
}

}  // namespace velmora::desktop
