// The compiled-in configuration of the desktop program and the asset-protocol scope check.
#include "desktop/src/app/app_config.h"

#include <fnmatch.h>

#include "base/url.h"

namespace velmora::desktop {

// Assembles the program's fixed configuration and decides which file paths the asset protocol may
// serve. The configuration's scope still contains a variable for the local data folder, so it must
// go through resolve_asset_scope before asset_scope_allows can match it. The check splits pattern
// and path into components and compares them one by one, with "**" spanning several. It works on
// the path's text alone and keeps no state.
const char* const kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEQxNUZCMEEyNzgxQjZDMTcKUldRWGJCdDRvckJmMGFjQ0Y3"
    "YWhKSGUrdEtUdk1hOTRsaXRHb2V0dG9RY2hBWWVaSGxPcXVPNDYK";

namespace {

constexpr const char* kDevUrl = "http://127.0.0.1:5173/";
constexpr const char* kLocalDataVariable = "$LOCALDATA";

WindowDefinition widget_window() {
  WindowDefinition w;
  w.label = kWidgetWindowLabel;
  w.page = "index.html";
  w.title = kProductName;
  w.inner_size = {420, 700};
  w.min_inner_size = LogicalSize{400, 640};
  w.resizable = false;
  w.maximizable = false;
  return w;
}

// The address must parse as an absolute URL with a host.
Status check_url(const char* text) {
  auto url = parse_web_url(text);
  if (!url.ok()) return std::move(url).error().context(std::string("invalid URL ") + text);
  return ok_status();
}

// Empty components vanish, so "/a//b/" and "/a/b" both give "a" and "b".
std::vector<std::string> split_components(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool match_components(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path,
                      size_t i, int flags) {
  if (p == pattern.size()) return i == path.size();
  if (pattern[p] == "**") {
    for (size_t k = i; k <= path.size(); ++k) {
      if (match_components(pattern, p + 1, path, k, flags)) return true;
    }
    return false;
  }
  // This test follows the "**" branch because "**" may still match when the path is used up; an
  // ordinary component may not.
  if (i == path.size()) return false;
  if (fnmatch(pattern[p].c_str(), path[i].c_str(), flags) != 0) return false;
  return match_components(pattern, p + 1, path, i + 1, flags);
}

bool matches(const std::string& pattern, const std::vector<std::string>& path, bool literal_dot) {
  if (pattern.empty() || pattern.front() != '/') return false;
  return match_components(split_components(pattern), 0, path, 0, literal_dot ? FNM_PERIOD : 0);
}

// A folder's text inside a pattern must match only itself.
std::string escape_glob(const std::string& text) {
  std::string out;
  for (char c : text) {
    // fnmatch reads the backslash as an escape. Without it a folder named "a[1]" would be taken as
    // a class and match "a1" instead of itself.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.identity = {kProductName, kAppVersion, kAppIdentifier, std::nullopt};
  config.windows.push_back(widget_window());

  config.security.asset_protocol.allow = {"$LOCALDATA/Kossam/.velmora-app-cache/**/*"};

  VEL_CHECK(check_url(kDevUrl));
  config.build = {kDevUrl, "../dist"};
  config.bundle.icons = {"icons/icon.png", "icons/icon.ico"};

  // The JSON library turns a braced list of name and value pairs into an object; the endpoints are
  // wrapped explicitly so that a single one is still an array.
  config.plugins[kUpdaterComponent] = {
      {"endpoints", nlohmann::json::array({kUpdaterFeedUrl})},
      {"pubkey", kUpdaterPublicKey},
      {"windows", {{"installMode", "passive"}}},
  };
  return config;
}

AssetProtocolScope resolve_asset_scope(const AssetProtocolScope& scope, const std::filesystem::path& local_data) {
  std::string folder = escape_glob(local_data.generic_string());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  auto resolve = [&](const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    for (std::string p : patterns) {
      // The variable is replaced only at the start of a pattern. With the folder "/home/u/data",
      // "$LOCALDATA/Kossam/x" becomes "/home/u/data/Kossam/x"; patterns without it are copied as
      // they are.
      if (p.rfind(kLocalDataVariable, 0) == 0) p = folder + p.substr(std::string_view(kLocalDataVariable).size());
      out.push_back(std::move(p));
    }
    return out;
  };
  return {resolve(scope.allow), resolve(scope.deny), scope.require_literal_leading_dot};
}

// Deny patterns are tried first, so they override any allow pattern, and a path that matches
// neither list is refused. Relative and empty paths are refused at once.
bool asset_scope_allows(const AssetProtocolScope& resolved, const std::filesystem::path& path) {
  std::string text = path.generic_string();
  if (text.empty() || text.front() != '/') return false;
  std::vector<std::string> components = split_components(text);
  for (const auto& c : components) {
    // "**" would accept ".." like any other component, so "/a/b/../../c" could match a pattern
    // meant for "/a".
    if (c == "." || c == "..") return false;  // only canonical paths are judged
  }
  for (const auto& p : resolved.deny) {
    if (matches(p, components, resolved.require_literal_leading_dot)) return false;
  }
  for (const auto& p : resolved.allow) {
    if (matches(p, components, resolved.require_literal_leading_dot)) return true;
  }
  return false;
}

}  // namespace velmora::desktop
