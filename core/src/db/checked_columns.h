// Strict column reads for the item and dashboard queries: a NULL, a value of another storage class or
// text that is not UTF-8 is an error instead of a silent conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/src/db/sqlite.h"

namespace velmora::core::sql {

Result<std::string> text_column(const Statement& statement, int col);
// NULL reads as none; anything else must be UTF-8 text.
Result<std::optional<std::string>> optional_text_column(const Statement& statement, int col);
Result<int64_t> integer_column(const Statement& statement, int col);

}  // namespace velmora::core::sql
