// Backend requests of the home server client over the core's signed request.
#include "desktop/src/home_server/home_server_backend.h"

#include "core/src/backend/signed_request.h"

namespace velmora::desktop::home_server {

Result<nlohmann::json> home_server_backend_request(const core::DesktopCore& core, std::string_view method,
                                                   std::string_view path, const std::optional<nlohmann::json>& body) {
  core::DashboardApiRequest request{std::string(method), std::string(path), body};
  auto response = core::send_signed_api_request(core, request);
  // Two failures are told apart: here no usable response came back at all, while `response->ok`
  // below judges the reply itself.
  if (!response.ok()) return Error(response.error().full());
  if (response->ok) return std::move(response->body);
  const auto& reply = response->body;
  if (reply.is_object()) {
    auto error = reply.find("error");
    // Only a string counts: {"error": ""} gives an empty error text, while {"error": 5} falls
    // through to the general text below.
    if (error != reply.end() && error->is_string()) return Error(error->get<std::string>());
  }
  return Error("home server API request failed");
}

}  // namespace velmora::desktop::home_server
