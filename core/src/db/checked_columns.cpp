// Strict column reads: the storage class of the value must match what the caller asks for.
#include "core/src/db/checked_columns.h"

#include "base/utf8.h"

namespace velmora::core::sql {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // SQLite has five storage classes, so what falls through to here is SQLITE_NULL.
    default: return "Null";
  }
}

Error column_type_error(const Statement& statement, int col, int type) {
  const char* name = sqlite3_column_name(statement.raw(), col);
  // SQLite may return a null name when memory runs out, and building a string from null is
  // undefined, hence the "?".
  return Error("Invalid column type " + std::string(storage_class_name(type)) + " at index: " + std::to_string(col) +
               ", name: " + (name ? name : "?"));
}

}  // namespace

Result<std::string_view> text_column_view(const Statement& statement, int col) {
  // The class is asked for before the value is read, since SQLite leaves it undefined once a read
  // has converted the value.
  int type = sqlite3_column_type(statement.raw(), col);
  if (type != SQLITE_TEXT) return column_type_error(statement, col, type);
  std::string_view text = statement.column_view(col);
  // SQLite stores text bytes unchecked, so the Text class alone doesn't prove valid UTF-8.
  if (!is_valid_utf8(text))
    return Error("Conversion error from type Text at index: " + std::to_string(col) + ", invalid utf-8 sequence");
  return text;
}

Result<std::optional<std::string_view>> optional_text_column_view(const Statement& statement, int col) {
  // NULL has to be caught first: text_column_view would reject it as "Invalid column type Null".
  if (statement.column_is_null(col)) return std::optional<std::string_view>();
  auto text = text_column_view(statement, col);
  if (!text) return std::move(text).error();
  return std::optional<std::string_view>(*text);
}

Result<std::string> text_column(const Statement& statement, int col) {
  auto text = text_column_view(statement, col);
  if (!text) return std::move(text).error();
  return std::string(*text);
}

Result<std::optional<std::string>> optional_text_column(const Statement& statement, int col) {
  auto text = optional_text_column_view(statement, col);
  if (!text) return std::move(text).error();
  // An empty string is not NULL and comes back as a present, empty value.
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

Result<int64_t> integer_column(const Statement& statement, int col) {
  int type = sqlite3_column_type(statement.raw(), col);
  // Real 3.7 or Text '42' is refused here, where SQLite's own integer read would give 3 or 42.
  if (type != SQLITE_INTEGER) return column_type_error(statement, col, type);
  return statement.column_int(col);
}

}  // namespace velmora::core::sql
