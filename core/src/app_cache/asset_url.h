// The asset URL check: which remote addresses the web asset cache may fetch, in the normal form
// that gives two spellings of one address one cache entry.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace velmora::core {

// The asset URL check: trimmed, parsed, and only http or https. Errors: "asset URL is required",
// "parse asset URL" (over the parser's reason), "only http and https asset URLs can be cached".
// Returns the URL serialised again.
Result<std::string> validate_asset_url(std::string_view text);

}  // namespace velmora::core
