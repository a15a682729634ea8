// The home server's commands behind the one command adapter.
#include "desktop/src/home_server/home_server_commands.h"

#include "base/utf8.h"
#include "desktop/src/home_server/home_server_flows.h"
#include "desktop/src/home_server/private_server_client.h"

namespace velmora::desktop::home_server_commands {

namespace {

using home_server::HomeServerStatus;

// The busy label and the empty one that clears it go out under this same name, so a listener tells
// them apart by the label alone.
constexpr const char* kActivityEvent = "home-server-activity";

Result<HomeServerStatus> status_body(HomeServerState& state) {
  return home_server::fetch_home_server_status(state.inputs.endpoint);
}

// The key and the user id are sent exactly as given; only the optional `wg_ip` is trimmed.
Result<nlohmann::json> add_peer_body(HomeServerState& state, const std::string& public_key, const std::string& user_id,
                                     const std::optional<std::string>& wg_ip) {
  home_server_contract::AddPeerRequest body{public_key, user_id, std::nullopt};
  if (wg_ip) {
    std::string trimmed = to_lossy_utf8(trim_unicode_whitespace(*wg_ip));
    // A value of white space only, such as "  ", leaves `wgIp` unset, just as if the argument had
    // been left out.
    if (!trimmed.empty()) body.wgIp = std::move(trimmed);
  }
  return home_server::private_server_request(state.inputs.endpoint, "POST", "/add-peer",
                                             home_server_contract::add_peer_request_json(body));
}

Result<nlohmann::json> remove_peer_body(HomeServerState& state, const std::string& public_key) {
  return home_server::private_server_request(state.inputs.endpoint, "DELETE", "/remove-peer",
                                             home_server_contract::remove_peer_request_json(public_key));
}

// A read that never fails: any failure answers an object whose one key holds an empty list.
template <ArgKey Path, ArgKey Member>
Result<nlohmann::json> list_body(HomeServerState& state) {
  // The path and the key are template arguments because `command` takes the whole body as one.
  // With "/peer-stats" and "peers", a failed request answers {"peers": []}, so the caller cannot
  // tell a service that is down from one with no peers. A successful reply passes through
  // unchanged, whatever its shape.
  auto listed = home_server::private_server_request(state.inputs.endpoint, "GET", Path.view());
  if (listed.ok()) return listed;
  // The explicit array() makes the value an empty list; a bare {} there would become null.
  return nlohmann::json{{std::string(Member.view()), nlohmann::json::array()}};
}

// The busy label before the flow and the clearing one after it, whatever the flow's outcome.
template <class Flow>
Result<HomeServerStatus> with_activity(platform::Shell& app, const char* label, Flow flow) {
  (void)app.emit(kActivityEvent, nlohmann::json{{"label", label}});
  // The flow has to report failure through its Result: an exception would leave here before the
  // clearing event is sent, and the busy label would stay.
  auto status = flow();
  (void)app.emit(kActivityEvent, nlohmann::json{{"label", ""}});
  return status;
}

Result<HomeServerStatus> enable_body(platform::Shell& app, const core::CoreHandle& core, HomeServerState& state,
                                     const std::optional<std::string>& network_name) {
  // The flow works through its own copy of the handle, not the caller's reference. The lambda may
  // capture locals by reference because `with_activity` runs it before returning.
  core::CoreHandle held = core;
  return with_activity(app, "Starting Zendral\u2026",
                       [&] { return home_server::activate_home_server(*held, state.inputs, network_name); });
}

Result<HomeServerStatus> disable_body(platform::Shell& app, const core::CoreHandle& core, HomeServerState& state) {
  core::CoreHandle held = core;
  return with_activity(app, "Stopping Zendral\u2026",
                       [&] { return home_server::deactivate_home_server(*held, state.inputs); });
}

using State = arg::State<HomeServerState>;
using WrittenStatus = reply::WrittenBy<home_server::write_home_server_status>;

}  // namespace

CommandResult get_home_server_status(const CommandArgs& args) {
  return command<status_body, WrittenStatus, State>(args);
}

CommandResult add_home_server_peer(const CommandArgs& args) {
  // The argument list must follow the body's parameter order. `publicKey` and `userId` are both
  // plain texts, so swapping them would still compile and send each in the other's place.
  return command<add_peer_body, reply::Json, State, arg::Text<"publicKey">, arg::Text<"userId">,
                 arg::OptionalText<"wgIp">>(args);
}

CommandResult remove_home_server_peer(const CommandArgs& args) {
  return command<remove_peer_body, reply::Json, State, arg::Text<"publicKey">>(args);
}

CommandResult get_home_server_peer_stats(const CommandArgs& args) {
  // The second argument is the key of the fallback object, so it should match the key the front
  // end reads from a real reply.
  return command<list_body<"/peer-stats", "peers">, reply::Json, State>(args);
}

CommandResult get_local_devices(const CommandArgs& args) {
  return command<list_body<"/local-devices", "devices">, reply::Json, State>(args);
}

CommandResult enable_home_server(const CommandArgs& args) {
  // Without `zarvoNetworkName` the body gets an empty optional and passes it on, leaving the
  // choice to the activation flow.
  return command<enable_body, WrittenStatus, arg::App, arg::CoreHandle, State, arg::OptionalText<"zarvoNetworkName">>(
      args);
}

CommandResult disable_home_server(const CommandArgs& args) {
  return command<disable_body, WrittenStatus, arg::App, arg::CoreHandle, State>(args);
}

}  // namespace velmora::desktop::home_server_commands
