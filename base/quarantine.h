// Moving an unreadable local file aside, beside itself, so a fresh one can take its place while
// the old content stays on disk for a look later.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace velmora {

// Renames the file in its folder to "<name>.invalid.<UTC %Y%m%d%H%M%S>.bak" ("bak" for the name
// when it is not valid UTF-8); when that name is taken, "<name>.invalid.<stamp>-1.bak", "-2", and so
// on up to "-99", so no earlier backup is ever replaced. A path whose metadata cannot be read (a missing file)
// is success. A failed rename gives `failure_context` over the system's error.
Status quarantine_invalid_file(const std::filesystem::path& path, std::string_view failure_context);

}  // namespace velmora
