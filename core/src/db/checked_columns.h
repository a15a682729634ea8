// Strict column reads for the item and dashboard queries: a NULL, a value of another storage class or
// text that is not UTF-8 is an error instead of a silent conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/db/sqlite.h"

namespace velmora::core::sql {

Result<std::string> text_column(const Statement& statement, int col);
// NULL reads as none; anything else must be UTF-8 text.
Result<std::optional<std::string>> optional_text_column(const Statement& statement, int col);
// The same checks without a copy: the text lives until the statement steps or is reset.
Result<std::string_view> text_column_view(const Statement& statement, int col);
Result<std::optional<std::string_view>> optional_text_column_view(const Statement& statement, int col);
Result<int64_t> integer_column(const Statement& statement, int col);

}  // namespace velmora::core::sql
