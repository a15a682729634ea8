// Filling the dashboard cache from the backend's dashboard sources.
#include "core/src/dashboard/dashboard_refresh.h"

#include "core/src/dashboard/dashboard_publication.h"
#include "core/src/backend/signed_request.h"
#include "core/src/db/dashboard_cache.h"

namespace velmora::core {

using nlohmann::json;

Result<json> fetch_dashboard_endpoint(const DesktopCore& core, std::string_view path,
                                      std::chrono::milliseconds timeout) {
  DashboardApiRequest request{"GET", std::string(path), std::nullopt};
  auto response = VEL_TRY(send_signed_api_request(core, request, timeout));
  if (!response.ok) return Error("dashboard source returned status " + std::to_string(response.status));
  return std::move(response.body);
}

Status rebuild_dashboard_cache(const DesktopCore& core, std::chrono::milliseconds timeout) {
  // Why a source failed is never recorded: it contributes null.
  auto fetch = [&](std::string_view path) { return fetch_dashboard_endpoint(core, path, timeout).value_or(nullptr); };
  // Every source is fetched first and the six rows are then written in one transaction, so a run
  // costs one commit and no database lock is ever held while the network is awaited.
  std::vector<std::pair<std::string, json>> rows;

  json profile = fetch("/user/profile");
  json billing = fetch("/api/web-billing/status");
  rows.emplace_back("account_summary", json{{"profile", profile}, {"billing", billing}});

  json usage = fetch("/usage");
  json premium_ai = fetch("/api/web-billing/premium-ai/status");
  json zarvo_limits = fetch("/user/zarvo-limits");
  rows.emplace_back("usage", json{{"usage", usage}, {"premiumAi", premium_ai}, {"zarvoLimits", zarvo_limits}});

  rows.emplace_back("notifications", fetch("/api/notifications?limit=20"));

  json plans = fetch("/api/store/my-store-plans");
  json listings = fetch("/my-listings");
  rows.emplace_back("store_data", json{{"plans", plans}, {"listings", listings}});

  json profile_again = fetch("/user/profile");
  json referral = fetch("/user/referral-stats");
  rows.emplace_back("profile_data", json{{"profile", profile_again}, {"referral", referral}});

  auto models = fetch_dashboard_endpoint(core, "/api/web-ai/models", timeout);
  json recent = fetch("/api/web-ai/history?limit=1");
  bool ready = models.ok();
  rows.emplace_back("ai_session", json{{"ready", ready},
                                       {"status", ready ? "ready" : "warming"},
                                       {"models", ready ? std::move(models).value() : json(nullptr)},
                                       {"recent", recent},
                                       {"tokenAvailable", false}});
  return write_dashboard_cache_rows(core.database, rows);
}

Status refresh_dashboard_cache_command(const DesktopCore& core, ShellPort& shell, std::chrono::milliseconds timeout) {
  if (auto refreshed = rebuild_dashboard_cache(core, timeout); !refreshed) return Error(refreshed.error().message());
  publish_dashboard_cache(shell, core);
  return {};
}

}  // namespace velmora::core
