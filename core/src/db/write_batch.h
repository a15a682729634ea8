// Runs a list of writes in one savepoint so a long list costs one commit, while a failure part-way still
// keeps the writes made before it (the savepoint is released, not rolled back).
#pragma once

#include <sqlite3.h>

#include <string>

#include "base/result.h"
#include "core/src/db/sqlite.h"

namespace velmora::core::sql {

// Calls body(); whatever it returns, the writes it made before failing stay. A failure to open or to
// release the savepoint is returned under `context`, the release's only when body() succeeded.
template <class Body>
Status run_keeping_prefix(sqlite3* db, const std::string& context, Body&& body) {
  if (auto begin = exec_batch(db, "SAVEPOINT velmora_write_batch"); !begin) return std::move(begin).context(context);
  Status outcome = body();
  if (auto release = exec_batch(db, "RELEASE velmora_write_batch"); !release) {
    // A failed release (commit) leaves the savepoint open: undo it so the connection is usable again.
    if (!sqlite3_get_autocommit(db)) {
      (void)exec_batch(db, "ROLLBACK TO velmora_write_batch");
      (void)exec_batch(db, "RELEASE velmora_write_batch");
    }
    if (outcome.ok()) return std::move(release).context(context);
  }
  return outcome;
}

}  // namespace velmora::core::sql
