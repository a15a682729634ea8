// Each argument is read as a one-field record of the arguments object, so its kinds, its
// strictness and its failure texts are those of the record reader.
#include "desktop/src/command/command_args.h"

#include "base/json_record.h"

namespace velmora::desktop {

namespace {

// Reads one command argument at a time from the call's JSON object and turns a failure into a text
// naming the command and the key. The typed readers differ only in the value type they give
// `read_argument`, which returns the record reader's bare error; `argument_error` then adds the
// context. Managed state comes from the shell instead, and its absence is an error rather than a
// null pointer passed on.
template <class V>
struct OneArgument {
  V value{};
};

template <class V>
Result<V> read_argument(const nlohmann::json& args, std::string_view key) {
  JsonRecordSchema schema = json_record<OneArgument<V>>("arguments", json_field(key, &OneArgument<V>::value));
  OneArgument<V> out;
  Status status = json_detail::read_value(schema, args, &out);
  if (!status.ok()) return std::move(status).error();
  // `out` holds a usable value only once the status has been checked; before that it may still be
  // the default.
  return std::move(out.value);
}

}  // namespace

Error CommandArgs::argument_error(std::string_view key, const Error& reason) const {
  // The reason's full text goes into one flat message, so a caller that shows only the message
  // still sees the cause.
  return Error("invalid argument `" + std::string(key) + "` of command `" + command_ + "`: " + reason.full());
}

Error CommandArgs::missing_state(std::string_view type_name) const {
  return Error("command `" + command_ + "` needs the managed state " + std::string(type_name) +
               ", and none is registered");
}

Result<std::shared_ptr<AppRuntime>> CommandArgs::runtime() const {
  auto runtime = app_.state<AppRuntime>();
  if (!runtime)
    return Error("command `" + command_ + "` needs the managed state AppRuntime for its argument `runtime`, and none is registered");
  // The shared pointer in the result keeps the state alive while the command's body uses it.
  return runtime;
}

Result<nlohmann::json> CommandArgs::any(std::string_view key) const {
  // Reading as plain JSON leaves the shape open; `record` passes the value to its own reader,
  // which decides what is accepted.
  auto value = read_argument<nlohmann::json>(args_, key);
  if (!value.ok()) return argument_error(key, value.error());
  return value;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto value = read_argument<std::string>(args_, key);
  if (!value.ok()) return argument_error(key, value.error());
  return value;
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto value = read_argument<std::optional<std::string>>(args_, key);
  if (!value.ok()) return argument_error(key, value.error());
  return value;
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = read_argument<bool>(args_, key);
  if (!value.ok()) return argument_error(key, value.error());
  return value;
}

Result<uint32_t> CommandArgs::u32(std::string_view key) const {
  auto value = read_argument<uint32_t>(args_, key);
  if (!value.ok()) return argument_error(key, value.error());
  return value;
}

}  // namespace velmora::desktop
