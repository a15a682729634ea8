// A real core database in a temporary folder, with raw SQL helpers for setting up and inspecting rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/src/db/core_database.h"
#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

// Each row of a query as its columns joined by "|" (NULL written as "<null>").
inline std::vector<std::string> query_rows(const CoreDatabase& db, const std::string& query) {
  return db.with_connection([&](sqlite3* conn) {
    std::vector<std::string> out;
    auto stmt = sql::prepare(conn, query);
    if (!stmt) {
      ADD_FAILURE() << query << ": " << stmt.error().full();
      return out;
    }
    while (true) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      std::string line;
      for (int c = 0; c < sqlite3_column_count(stmt->raw()); ++c) {
        if (c) line += '|';
        line += stmt->column_is_null(c) ? "<null>" : stmt->column_text(c);
      }
      out.push_back(line);
    }
    return out;
  });
}

class StoreTestDb {
 public:
  StoreTestDb() {
    CoreConfig config;
    config.data_dir = dir_.path();
    config.cache_dir = dir_.path();
    auto opened = open_core_database(config);
    if (!opened) {
      ADD_FAILURE() << opened.error().full();
      std::abort();  // every test here needs the database
    }
    db_.emplace(std::move(opened).value());
  }

  const CoreDatabase& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs statements as they are; fails the test when SQLite refuses them.
  void exec(const std::string& statements) const {
    auto done = db_->with_connection([&](sqlite3* conn) { return sql::exec_batch(conn, statements.c_str()); });
    ASSERT_TRUE(done.ok()) << statements << ": " << done.error().full();
  }

  // Each row of a query as its columns joined by "|" (NULL written as "<null>").
  std::vector<std::string> rows(const std::string& query) const { return query_rows(*db_, query); }

  // The single value of a one-row, one-column query ("" when there is no row).
  std::string value(const std::string& query) const {
    auto r = rows(query);
    return r.empty() ? std::string() : r.front();
  }

 private:
  velmora::testing::TempDir dir_;
  std::optional<CoreDatabase> db_;
};

}  // namespace velmora::core::testing
