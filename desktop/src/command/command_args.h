// Argument extraction for the command glue: `runtime` and `app` from the shell, every other
// argument read strictly by its key from the call's JSON arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop/src/command/app_runtime.h"
#include "platform/shell.h"

namespace velmora::desktop {

class CommandArgs {
 public:
  CommandArgs(platform::Shell& app, std::string_view command, const nlohmann::json& args)
      : app_(app), command_(command), args_(args) {}

  platform::Shell& app() const { return app_; }
  const std::string& command() const { return command_; }

  // The managed AppRuntime; fails when none is registered.
  Result<std::shared_ptr<AppRuntime>> runtime() const;
  // A subsystem's managed state (`T::kStateName` names it); fails when none is registered.
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    auto held = app_.state<T>();
    if (!held) return missing_state(T::kStateName);
    return held;
  }

  // Failures name the command and the key, followed by the reader's reason:
  // a JSON string only;
  Result<std::string> text(std::string_view key) const;
  // a JSON string, or none for null and an absent key;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false only;
  Result<bool> boolean(std::string_view key) const;
  // a whole number from 0 to 4294967295 written without fraction or exponent;
  Result<uint32_t> u32(std::string_view key) const;
  // a record in object or array form, read by `reader`.
  template <class R>
  Result<R> record(std::string_view key, Result<R> (*reader)(const nlohmann::json&)) const {
    auto value = VEL_TRY(any(key));
    auto record = reader(value);
    if (!record.ok()) return argument_error(key, record.error());
    return record;
  }

 private:
  Result<nlohmann::json> any(std::string_view key) const;
  Error argument_error(std::string_view key, const Error& reason) const;
  Error missing_state(std::string_view type_name) const;

  platform::Shell& app_;
  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace velmora::desktop
