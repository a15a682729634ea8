// Semantic versions (major.minor.patch, optional pre-release and build metadata), compared by
// precedence, not as text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::desktop {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const SemanticVersion&) const = default;
  // Precedence; versions that differ only in build metadata are ordered by it, so the order agrees
  // with equality.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace velmora::desktop
