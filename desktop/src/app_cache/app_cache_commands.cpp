// The application asset cache's commands behind the one command adapter.
#include "desktop/src/app_cache/app_cache_commands.h"

#include "core/src/app_cache/asset_cache_commands.h"
#include "core/src/bridge/command_records.h"

namespace velmora::desktop::app_cache_commands {

namespace {

// A miss answers null.
std::string write_lookup(const std::optional<core::CachedAssetResult>& found) {
  return found ? core::write_cached_asset_result(*found) : reply::kNull;
}

// These bodies give the adapter plain functions whose parameters match the argument readers named
// in each command below.
Result<core::CachedAssetResult> resolve_body(const core::DesktopCore& core, const core::CachedAssetRequest& request) {
  return core::resolve_cached_asset(core, request);
}

// The optional inside the result keeps a miss apart from a failure: a miss is a successful answer
// without a value.
Result<std::optional<core::CachedAssetResult>> lookup_body(const core::DesktopCore& core,
                                                           const core::CachedAssetLookupRequest& request) {
  return core::get_cached_asset(core, request);
}

Status cleanup_body(const core::DesktopCore& core) { return core::cleanup_app_cache(core); }

}  // namespace

CommandResult get_cached_asset(const CommandArgs& args) {
  // The readers stand in the order of the body's parameters, first the core, then the record read
  // from the argument named request. Changing one side means changing the other.
  return command<lookup_body, reply::WrittenBy<write_lookup>, arg::Core,
                 arg::Record<"request", core::read_cached_asset_lookup_request>>(args);
}

// Resolving has no miss case, so the record writer is used directly.
CommandResult resolve_cached_asset(const CommandArgs& args) {
  return command<resolve_body, reply::WrittenBy<core::write_cached_asset_result>, arg::Core,
                 arg::Record<"request", core::read_cached_asset_request>>(args);
}

// The body returns only a status, so success answers null.
CommandResult cleanup_app_cache(const CommandArgs& args) { return command<cleanup_body, reply::Null, arg::Core>(args); }

}  // namespace velmora::desktop::app_cache_commands
