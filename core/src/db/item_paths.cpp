// One pass over the live rows of `items` that derives each reachable item's relative path from its parents
// and writes it back. Names are cleaned for the file system and de-duplicated per parent.
#include "core/src/db/item_paths.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/src/db/checked_columns.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {
namespace {

// The code point that starts at `i`; an ill-formed byte decodes as itself with length 1.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  if (auto c = decode_utf8_at(s, i)) return {c->code_point, c->length};
  return {static_cast<unsigned char>(s[i]), 1};
}

bool is_reserved_or_control(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

struct ItemNode {
  std::optional<std::string> parent_id;
  std::string clean_name;
  int64_t rowid = 0;  // the row's storage key: updates go straight to it, in storage order
  std::string stored_path;  // what the row holds now; an unchanged path is not written again
};

using ItemTable = std::unordered_map<std::string, ItemNode>;
using ItemEntry = ItemTable::value_type;
using ChildList = std::vector<const ItemEntry*>;

struct ChildrenTable {
  ChildList top_level;
  std::unordered_map<std::string_view, ChildList> by_parent;

  const ChildList* find(const std::string* parent) const {
    if (!parent) return top_level.empty() ? nullptr : &top_level;
    auto it = by_parent.find(*parent);
    return it == by_parent.end() ? nullptr : &it->second;
  }
};

using PathTable = std::vector<std::pair<const ItemEntry*, std::string>>;

// "report.pdf" -> "report (1).pdf"; a name whose only dot leads it (".env") is not split.
std::string numbered_name(const std::string& name, uint64_t n) {
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
  return name + " (" + std::to_string(n) + ")";
}

void assign_child_paths(const std::string* parent, const std::string& prefix, int depth, const ChildrenTable& children,
                        PathTable& paths) {
  if (depth > kMaxItemPathDepth) return;
  const ChildList* found = children.find(parent);
  if (!found) return;
  ChildList sorted = *found;
  std::sort(sorted.begin(), sorted.end(), [](const ItemEntry* a, const ItemEntry* b) {
    if (a->second.clean_name != b->second.clean_name) return a->second.clean_name < b->second.clean_name;
    return a->first < b->first;
  });
  std::unordered_map<std::string, uint64_t> used;
  used.reserve(sorted.size());
  for (const ItemEntry* child : sorted) {
    const std::string& name = child->second.clean_name;
    std::string segment;
    if (auto it = used.find(name); it == used.end()) {
      segment = name;
      used.emplace(name, 1);
    } else {
      uint64_t i = it->second;
      std::string candidate = numbered_name(name, i);
      while (used.contains(candidate)) candidate = numbered_name(name, ++i);
      used[name] = i + 1;
      used[candidate] = 1;
      segment = std::move(candidate);
    }
    std::string path = prefix.empty() ? std::move(segment) : prefix + "\\" + segment;
    paths.emplace_back(child, path);
    assign_child_paths(&child->first, path, depth + 1, children, paths);
  }
}

// The live-row count the triggers keep, to size the table once; 0 when it cannot be read.
size_t expected_rows(sqlite3* db) {
  auto stmt = sql::prepare(db, "SELECT live FROM item_live_count WHERE id = 1");
  if (!stmt.ok()) return 0;
  auto row = stmt->step();
  return row.ok() && *row ? static_cast<size_t>(std::max<int64_t>(0, stmt->column_int(0))) : 0;
}

Result<ItemTable> read_item_table(sqlite3* db) {
  auto stmt = VEL_TRY_CTX(sql::prepare(db, "SELECT id, parent_id, name, rowid, relative_path FROM items WHERE deleted = 0"),
                          "prepare item path rebuild");
  ItemTable items;
  items.reserve(expected_rows(db));
  while (VEL_TRY_CTX(stmt.step(), "read item path row")) {
    auto id = VEL_TRY_CTX(sql::text_column(stmt, 0), "read item path row");
    auto parent = VEL_TRY_CTX(sql::optional_text_column(stmt, 1), "read item path row");
    auto name = VEL_TRY_CTX(sql::text_column(stmt, 2), "read item path row");
    items.insert_or_assign(std::move(id), ItemNode{std::move(parent), clean_item_name(name), stmt.column_int(3),
                                                   stmt.column_text(4)});
  }
  return items;
}

int64_t read_cache_size(sqlite3* db) {
  auto stmt = sql::prepare(db, "PRAGMA cache_size");
  if (!stmt.ok()) return -2000;
  auto row = stmt->step();
  return row.ok() && *row ? stmt->column_int(0) : -2000;
}

}  // namespace

std::string clean_item_name(std::string_view name) {
  // Most names are plain ASCII with nothing to replace or trim: they pass unchanged.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos;
  });
  if (plain && name.front() != ' ' && name.back() != ' ' && name.back() != '.') return std::string(name);
  std::string replaced;
  replaced.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = decode_at(name, i);
    if (is_reserved_or_control(cp))
      replaced += '_';
    else
      replaced.append(name.substr(i, len));
    i += len;
  }
  std::string_view s = replaced;
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!is_unicode_whitespace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const size_t start = utf8_last_start(s, s.size());
    if (!is_unicode_whitespace(decode_at(s, start).first)) break;
    s.remove_suffix(s.size() - start);
  }
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s.empty() ? std::string("Untitled") : std::string(s);
}

Status rebuild_relative_paths(const CoreDatabase& database) {
  return database.with_connection([&](sqlite3* db) -> Status {
    const ItemTable items = VEL_TRY(read_item_table(db));

    ChildrenTable children;
    for (const ItemEntry& entry : items) {
      if (entry.second.parent_id)
        children.by_parent[*entry.second.parent_id].push_back(&entry);
      else
        children.top_level.push_back(&entry);
    }
    PathTable paths;
    paths.reserve(items.size());
    assign_child_paths(nullptr, std::string(), 0, children, paths);
    // Only paths that change are written: a pass over an unchanged drive writes nothing.
    std::erase_if(paths, [](const auto& entry) { return entry.second == entry.first->second.stored_path; });
    if (paths.empty()) return {};
    // Writing in storage order keeps the updates on neighbouring pages; a tree-order walk would touch
    // pages at random and overflow the page cache on a large drive.
    std::sort(paths.begin(), paths.end(),
              [](const auto& a, const auto& b) { return a.first->second.rowid < b.first->second.rowid; });

    // A page cache that holds the whole table for the pass: the default one (2 MB) makes a large
    // drive's write-back read and write every page many times over.
    const int64_t cache_before = read_cache_size(db);
    (void)sql::exec_batch(db, "PRAGMA cache_size = -262144");
    struct RestoreCache {
      sqlite3* db;
      int64_t pages;
      ~RestoreCache() { (void)sql::exec_batch(db, ("PRAGMA cache_size = " + std::to_string(pages)).c_str()); }
    } restore{db, cache_before};

    auto context_for = [](const ItemEntry* entry) { return "update relative path for item " + entry->first; };
    return sql::run_keeping_prefix(db, context_for(paths.back().first), [&]() -> Status {
      auto prepared = sql::prepare(db, "UPDATE items SET relative_path = ?1 WHERE rowid = ?2");
      if (!prepared) return std::move(prepared).error().context(context_for(paths.front().first));
      sql::Statement& stmt = *prepared;
      for (const auto& entry : paths) {
        Status written = [&]() -> Status {
          VEL_CHECK(stmt.reset());
          VEL_CHECK(stmt.bind(1, entry.second));
          VEL_CHECK(stmt.bind(2, entry.first->second.rowid));
          return stmt.run();
        }();
        if (!written) return std::move(written).context(context_for(entry.first));
      }
      return {};
    });
  });
}

}  // namespace velmora::core
