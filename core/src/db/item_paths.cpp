// One pass over the live rows of `items` that derives each reachable item's relative path from its parents
// and writes it back. Names are cleaned for the file system and de-duplicated per parent.
#include "core/src/db/item_paths.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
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

void append_clean_name(std::string_view name, std::string& out) {
  // Most names are plain ASCII with nothing to replace or trim: they pass unchanged.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && !is_reserved_or_control(u);
  });
  if (plain && name.front() != ' ' && name.back() != ' ' && name.back() != '.') {
    out.append(name);
    return;
  }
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
  out.append(s.empty() ? std::string_view("Untitled") : s);
}

// A piece of one of the pass's text buffers, by offset, so the buffer may still grow.
struct Span {
  size_t offset = 0;
  size_t size = 0;
  std::string_view in(const std::string& text) const { return std::string_view(text.data() + offset, size); }
};

Span append_span(std::string& text, std::string_view piece) {
  Span span{text.size(), piece.size()};
  text.append(piece);
  return span;
}

constexpr uint32_t kNoRow = UINT32_MAX;

// One live row. Its texts live in one shared buffer: a large drive costs no allocation per row.
struct ItemRow {
  int64_t rowid = 0;  // the row's storage key: updates go straight to it, in storage order
  Span id;
  Span parent_id;
  bool has_parent = false;
  bool replaced = false;  // a later row with the same id took its place
  Span clean_name;
  Span stored_path;  // what the row holds now; an unchanged path is not written again
  Span unfollowed;   // where its entry stands here while the folder has not followed it yet
  Span path;         // the derived path, in ItemTable::paths
  bool reached = false;
  // Where its entry stands here, in ItemTable::standing, when that is not `path` (PathChange::FolderToFollow).
  Span standing;
  bool stands_elsewhere = false;
};

struct ItemTable {
  std::string text;  // ids, parent ids, cleaned names and stored paths of every row
  std::vector<ItemRow> rows;
  std::string paths;  // the derived paths
  std::string standing;  // where entries stand that are not at their derived path

  std::string_view id(uint32_t row) const { return rows[row].id.in(text); }
  std::string_view name(uint32_t row) const { return rows[row].clean_name.in(text); }
};

// Open addressing over keys that live elsewhere: no allocation per entry. Sized once per use.
template <class Value>
class ViewMap {
 public:
  void reset(size_t entries) {
    size_t capacity = 16;
    while (capacity < entries * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  Value* find(std::string_view key) {
    Slot& slot = probe(key);
    return slot.full ? &slot.value : nullptr;
  }

  // Inserts `fallback` when the key is absent; the key's bytes must outlive the map's use.
  Value& at_or_insert(std::string_view key, Value fallback) {
    Slot& slot = probe(key);
    if (!slot.full) slot = Slot{key, std::move(fallback), true};
    return slot.value;
  }

 private:
  struct Slot {
    std::string_view key;
    Value value{};
    bool full = false;
  };

  Slot& probe(std::string_view key) {
    for (size_t i = std::hash<std::string_view>{}(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.full || slot.key == key) return slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The rows under each parent (and at the top level), as contiguous runs of one array.
struct ChildrenTable {
  std::vector<uint32_t> order;   // row numbers grouped by parent
  std::vector<uint32_t> starts;  // group g is order[starts[g], starts[g + 1]); the last group is the top level
};

ChildrenTable group_children(ItemTable& items) {
  const auto count = static_cast<uint32_t>(items.rows.size());
  // Ids are the table's primary key, so each appears once; should one repeat, the row read last counts.
  ViewMap<uint32_t> by_id;
  by_id.reset(count);
  for (uint32_t row = 0; row < count; ++row) {
    uint32_t& seen = by_id.at_or_insert(items.id(row), row);
    if (seen != row) items.rows[std::exchange(seen, row)].replaced = true;
  }
  // Group of each row: its parent's row number, `count` for the top level, kNoRow when the parent is missing.
  std::vector<uint32_t> group(count, kNoRow);
  ChildrenTable children;
  children.starts.assign(count + 2, 0);
  for (uint32_t row = 0; row < count; ++row) {
    const ItemRow& item = items.rows[row];
    if (item.replaced) continue;
    if (!item.has_parent) {
      group[row] = count;
    } else if (const uint32_t* parent = by_id.find(item.parent_id.in(items.text))) {
      group[row] = *parent;
    } else {
      continue;
    }
    ++children.starts[group[row] + 1];
  }
  for (uint32_t g = 0; g <= count; ++g) children.starts[g + 1] += children.starts[g];
  children.order.resize(children.starts[count + 1]);
  std::vector<uint32_t> next(children.starts.begin(), children.starts.end() - 1);
  for (uint32_t row = 0; row < count; ++row)
    if (group[row] != kNoRow) children.order[next[group[row]]++] = row;
  return children;
}

// Room a number adds to a name: " (" + up to 20 digits + ")".
constexpr size_t kNumberRoom = 24;

// "report.pdf" -> "report (1).pdf"; a name whose only dot leads it (".env") is not split.
void append_numbered_name(std::string& out, std::string_view name, uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  const size_t dot = name.rfind('.');
  const size_t stem = dot != std::string_view::npos && dot > 0 ? dot : name.size();
  out.append(name.substr(0, stem)).append(" (").append(digits, end).append(")").append(name.substr(stem));
}

class PathAssigner {
 public:
  PathAssigner(ItemTable& items, ChildrenTable& children, PathChange change)
      : items_(items), children_(children), change_(change) {}

  void assign_top_level() { assign(static_cast<uint32_t>(items_.rows.size()), Span{}, kNoRow, 0); }

 private:
  void assign(uint32_t group, Span prefix, uint32_t parent, int depth) {
    if (depth > kMaxItemPathDepth) return;
    auto first = children_.order.begin() + children_.starts[group];
    auto last = children_.order.begin() + children_.starts[group + 1];
    if (first == last) return;
    std::sort(first, last, [&](uint32_t a, uint32_t b) {
      const std::string_view name_a = items_.name(a), name_b = items_.name(b);
      if (name_a != name_b) return name_a < name_b;
      return items_.id(a) < items_.id(b);
    });
    // Sorted, equal names sit side by side; without any, every child keeps its cleaned name.
    const bool has_duplicates = std::adjacent_find(first, last, [&](uint32_t a, uint32_t b) {
                                  return items_.name(a) == items_.name(b);
                                }) != last;
    if (has_duplicates) {
      used_.reset(2 * static_cast<size_t>(last - first));
      size_t room = 0;
      for (auto it = first; it != last; ++it) room += items_.name(*it).size() + kNumberRoom;
      numbered_.clear();
      numbered_.reserve(room);  // never outgrown below, so the keys that point into it stay valid
    }
    // The whole group is named before any child's group, which reuses the numbering state.
    for (auto it = first; it != last; ++it) {
      ItemRow& item = items_.rows[*it];
      const std::string_view segment = has_duplicates ? unique_segment(items_.name(*it)) : items_.name(*it);
      item.path.offset = items_.paths.size();
      if (prefix.size > 0) {
        items_.paths.append(items_.paths, prefix.offset, prefix.size);  // the buffer may move: by offset
        items_.paths += '\\';
      }
      items_.paths.append(segment);
      item.path.size = items_.paths.size() - item.path.offset;
      item.reached = true;
      if (change_ == PathChange::FolderToFollow) place_standing(item, parent, segment);
    }
    for (auto it = first; it != last; ++it) assign(*it, items_.rows[*it].path, *it, depth + 1);
  }

  // Where the row's entry stands here until the folder follows the listing: where the folder last left
  // it (its unfollowed path, else its stored one), and for a row new to the store, under where its
  // parent stands (a file listed new inside a folder moved there stands in that folder's old place).
  void place_standing(ItemRow& item, uint32_t parent, std::string_view segment) {
    std::string_view standing;
    if (item.unfollowed.size > 0) {
      standing = item.unfollowed.in(items_.text);
    } else if (item.stored_path.size > 0) {
      standing = item.stored_path.in(items_.text);
    } else if (parent != kNoRow && items_.rows[parent].stands_elsewhere) {
      const Span above = items_.rows[parent].standing;
      item.standing.offset = items_.standing.size();
      items_.standing.append(items_.standing, above.offset, above.size);  // the buffer may move: by offset
      items_.standing += '\\';
      items_.standing.append(segment);
      item.standing.size = items_.standing.size() - item.standing.offset;
      item.stands_elsewhere = true;
      return;
    } else {
      return;  // new, under a parent that stands at its path: it stands at its own
    }
    if (standing == item.path.in(items_.paths)) return;
    item.standing = append_span(items_.standing, standing);
    item.stands_elsewhere = true;
  }

  // The first free name among siblings: the name itself, else "name (n).ext" counting on from the last
  // number this name took.
  std::string_view unique_segment(std::string_view name) {
    uint64_t* next = used_.find(name);
    if (!next) {
      used_.at_or_insert(name, 1);
      return name;
    }
    uint64_t i = *next;
    const size_t start = numbered_.size();
    auto candidate = [&] { return std::string_view(numbered_).substr(start); };
    append_numbered_name(numbered_, name, i);
    while (used_.find(candidate())) {
      numbered_.resize(start);
      append_numbered_name(numbered_, name, ++i);
    }
    *next = i + 1;  // the map never grows, so `next` still points at its slot
    used_.at_or_insert(candidate(), 1);
    return candidate();
  }

  ItemTable& items_;
  ChildrenTable& children_;
  const PathChange change_;
  // Names taken in the group being numbered, with the next number to try for each; the keys are the
  // cleaned names in `items_.text` and the numbered names in `numbered_`, reserved per group.
  ViewMap<uint64_t> used_;
  std::string numbered_;
};

// The live-row count the triggers keep, to size the table once; 0 when it cannot be read.
size_t expected_rows(sqlite3* db) {
  auto stmt = sql::prepare_kept(db, "SELECT live FROM item_live_count WHERE id = 1");
  if (!stmt.ok()) return 0;
  auto row = stmt->step();
  return row.ok() && *row ? static_cast<size_t>(std::max<int64_t>(0, stmt->column_int(0))) : 0;
}

Status read_item_table(sqlite3* db, ItemTable& items) {
  auto stmt = VEL_TRY_CTX(
      sql::prepare(db, "SELECT id, parent_id, name, rowid, relative_path, unfollowed_path FROM items WHERE deleted = 0"),
      "prepare item path rebuild");
  const size_t expected = expected_rows(db);
  items.rows.reserve(expected);
  items.text.reserve(expected * 96);  // room for an id, a parent id, a name and a path of common length
  while (VEL_TRY_CTX(stmt.step(), "read item path row")) {
    const std::string_view id = VEL_TRY_CTX(sql::text_column_view(stmt, 0), "read item path row");
    const auto parent = VEL_TRY_CTX(sql::optional_text_column_view(stmt, 1), "read item path row");
    const std::string_view name = VEL_TRY_CTX(sql::text_column_view(stmt, 2), "read item path row");
    ItemRow row;
    row.rowid = stmt.column_int(3);
    row.id = append_span(items.text, id);
    if (parent) row.parent_id = append_span(items.text, *parent);
    row.has_parent = parent.has_value();
    row.clean_name.offset = items.text.size();
    append_clean_name(name, items.text);
    row.clean_name.size = items.text.size() - row.clean_name.offset;
    row.stored_path = append_span(items.text, stmt.column_view(4));
    row.unfollowed = append_span(items.text, stmt.column_view(5));
    items.rows.push_back(row);
  }
  return {};
}

int64_t read_cache_size(sqlite3* db) {
  auto stmt = sql::prepare(db, "PRAGMA cache_size");
  if (!stmt.ok()) return -2000;
  auto row = stmt->step();
  return row.ok() && *row ? stmt->column_int(0) : -2000;
}

}  // namespace

std::string clean_item_name(std::string_view name) {
  std::string out;
  append_clean_name(name, out);
  return out;
}

Status rebuild_relative_paths(const CoreDatabase& database, PathChange change) {
  return database.with_connection([&](sqlite3* db) -> Status {
    // A page cache that holds the whole table for the pass: with the default one (2 MB) a large drive's
    // write-back reads and writes every page many times over. Set before the scan, so the pages it
    // brings in are still there for the writes.
    const int64_t cache_before = read_cache_size(db);
    (void)sql::exec_batch(db, "PRAGMA cache_size = -262144");
    struct RestoreCache {
      sqlite3* db;
      int64_t pages;
      ~RestoreCache() { (void)sql::exec_batch(db, ("PRAGMA cache_size = " + std::to_string(pages)).c_str()); }
    } restore{db, cache_before};

    ItemTable items;
    VEL_CHECK(read_item_table(db, items));
    ChildrenTable children = group_children(items);
    items.paths.reserve(items.text.size());
    PathAssigner(items, children, change).assign_top_level();

    // Only paths that change are written: a pass over an unchanged drive writes nothing.
    std::vector<const ItemRow*> changed;
    for (const ItemRow& row : items.rows)
      if (row.reached && !row.replaced && row.path.in(items.paths) != row.stored_path.in(items.text))
        changed.push_back(&row);
    if (changed.empty()) return {};
    // Writing in storage order keeps the updates on neighbouring pages; a tree-order walk would touch
    // pages at random and overflow the page cache on a large drive. The scan read the rows in that
    // order already, so this sort has little to do.
    std::sort(changed.begin(), changed.end(), [](const ItemRow* a, const ItemRow* b) { return a->rowid < b->rowid; });

    auto context_for = [&](const ItemRow* row) {
      return "update relative path for item " + std::string(row->id.in(items.text));
    };
    return sql::run_keeping_prefix(db, context_for(changed.back()), [&]() -> Status {
      // Where the entry stands here until the pull follows: kept with the new path in one write, so a
      // stop in between never leaves the old place forgotten (the next cycle would take the entry
      // there for a rename here, and send it back).
      auto prepared = sql::prepare_kept(db, change == PathChange::FolderHolds
                                           ? "UPDATE items SET relative_path = ?1 WHERE rowid = ?2"
                                           : "UPDATE items SET unfollowed_path = ?3, relative_path = ?1 WHERE rowid = ?2");
      if (!prepared) return std::move(prepared).error().context(context_for(changed.front()));
      sql::Statement& stmt = *prepared;
      for (const ItemRow* row : changed) {
        Status written = [&]() -> Status {
          VEL_CHECK(stmt.reset());
          // The paths buffer stays put for the whole loop, so SQLite need not copy each path.
          VEL_CHECK(stmt.bind_static(1, row->path.in(items.paths)));
          VEL_CHECK(stmt.bind(2, row->rowid));
          if (change == PathChange::FolderToFollow)
            VEL_CHECK(stmt.bind_static(3, row->stands_elsewhere ? row->standing.in(items.standing) : std::string_view("")));
          return stmt.run();
        }();
        if (!written) return std::move(written).context(context_for(row));
      }
      return {};
    });
  });
}

Status place_new_item(const CoreDatabase& database, std::string_view id, std::string_view relative_path) {
  return database
      .with_connection([&](sqlite3* db) -> Status {
        auto stmt = VEL_TRY(sql::prepare_kept(db, "UPDATE items SET relative_path = ?1 WHERE id = ?2 AND relative_path = ''"));
        VEL_CHECK(stmt.bind(1, relative_path));
        VEL_CHECK(stmt.bind(2, id));
        return stmt.run();
      })
      .context("place new item " + std::string(id));
}

Status place_unfollowed_items(const CoreDatabase& database, const std::vector<std::pair<std::string, std::string>>& places) {
  if (places.empty()) return {};
  return database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, "place unfollowed items", [&]() -> Status {
      auto stmt = VEL_TRY(sql::prepare_kept(db, "UPDATE items SET unfollowed_path = CASE WHEN relative_path = ?2 THEN '' "
                                                "ELSE ?2 END WHERE id = ?1 AND deleted = 0"));
      for (const auto& [id, path] : places) {
        Status written = [&]() -> Status {
          VEL_CHECK(stmt.reset());
          VEL_CHECK(stmt.bind(1, id));
          VEL_CHECK(stmt.bind(2, path));
          return stmt.run();
        }();
        if (!written) return std::move(written).context("place unfollowed item " + id);
      }
      return {};
    });
  });
}

Result<std::vector<std::pair<std::string, std::string>>> list_unfollowed_paths(const CoreDatabase& database) {
  return database.with_connection([](sqlite3* db) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, "SELECT id, unfollowed_path FROM items WHERE deleted = 0 AND "
                                             "unfollowed_path != '' AND relative_path != ''"),
                            "prepare unfollowed item paths");
    std::vector<std::pair<std::string, std::string>> out;
    while (VEL_TRY_CTX(stmt.step(), "read unfollowed item paths")) {
      auto id = VEL_TRY_CTX(sql::text_column(stmt, 0), "read unfollowed item paths");
      auto path = VEL_TRY_CTX(sql::text_column(stmt, 1), "read unfollowed item paths");
      out.emplace_back(std::move(id), std::move(path));
    }
    return out;
  });
}

Status clear_unfollowed_paths(const CoreDatabase& database, const std::vector<std::string>& kept) {
  return database
      .with_connection([&](sqlite3* db) -> Status {
        if (kept.empty()) {
          auto stmt = VEL_TRY(sql::prepare_kept(db, "UPDATE items SET unfollowed_path = '' WHERE unfollowed_path != ''"));
          return stmt.run();
        }
        // One statement: a stop never finds the kept places forgotten.
        std::string text = "UPDATE items SET unfollowed_path = '' WHERE unfollowed_path != ''";
        for (size_t i = 1; i <= kept.size(); ++i) {
          const std::string n = "?" + std::to_string(i);
          text += " AND unfollowed_path != " + n + " AND substr(unfollowed_path, 1, length(" + n + ") + 1) != " + n + " || '\\'";
        }
        auto stmt = VEL_TRY(sql::prepare(db, text));
        for (size_t i = 0; i < kept.size(); ++i) VEL_CHECK(stmt.bind(static_cast<int>(i + 1), kept[i]));
        return stmt.run();
      })
      .context("clear unfollowed item paths");
}

}  // namespace velmora::core
