// Item path rebuilding over a real database: name cleaning, sibling de-duplication, reachability, the
// depth limit and partial failures.
#include "core/src/db/item_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "core/src/db/item_store.h"
#include "tests/core/store_test_db.h"

namespace velmora::core {
namespace {

using testing::StoreTestDb;

// A row without a parent is written with a NULL parent_id, which puts it at the top level.
struct Row {
  std::string id;
  std::optional<std::string> parent;
  std::string name;
};

// SQL text literal, quotes doubled.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Writes straight to the table, past the store's own upserts, so tests can set up broken trees
// that have cycles or missing parents. A recognisable old_path shows afterwards which rows a
// rebuild left alone.
void insert(const StoreTestDb& store, const std::vector<Row>& rows, const std::string& old_path = "") {
  std::string sql;
  for (const auto& r : rows)
    sql += "INSERT INTO items (id, parent_id, name, relative_path) VALUES (" + quote(r.id) + ", " +
           (r.parent ? quote(*r.parent) : "NULL") + ", " + quote(r.name) + ", " + quote(old_path) + ");";
  store.exec(sql);
}

std::map<std::string, std::string> paths(const StoreTestDb& store) {
  std::map<std::string, std::string> out;
  for (const auto& line : store.rows("SELECT id || '=' || relative_path FROM items")) {
    // The split is at the first "=", so a path may contain one but a test's id may not.
    auto eq = line.find('=');
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The steps run in a fixed order: reserved characters and controls become underscores, white space
// is trimmed at both ends, trailing dots are dropped, and an empty result becomes Untitled. So " .
// " is trimmed to ".", loses the dot and ends as Untitled, while "name ." has nothing to trim,
// loses its dot and keeps the space before it.
TEST(CleanItemName, ReplacesReservedTrimsAndDropsTrailingDots) {
  // Some literals are split after a hex escape, because a following letter such as c or b would
  // otherwise be read as another hex digit.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a:b?c", "a_b_c"},
      {"\"*/:<>?\\|", "_________"},
      {"notes.", "notes"},
      {"notes...", "notes"},
      {"   ", "Untitled"},
      {"...", "Untitled"},
      {"", "Untitled"},
      {" . ", "Untitled"},
      {"name .", "name "},  // the trim runs before the dots go
      {"a. .", "a. "},
      {"  padded  ", "padded"},
      {"\ttab\n", "_tab_"},  // controls are replaced before the trim
      {"del\x7f", "del_"},
      {"c1\xC2\x85" "c1\xC2\x9F", "c1_c1_"},
      {"\xC2\xA0" "x\xE3\x80\x80", "x"},         // no-break space and ideographic space are white space
      {"\xE2\x80\x83report\xE2\x80\x83", "report"},
      {"\xC3\x9C" "bersicht \xE6\x96\x87\xE4\xBB\xB6.txt", "\xC3\x9C" "bersicht \xE6\x96\x87\xE4\xBB\xB6.txt"},
      {".env", ".env"},
      {"Untitled", "Untitled"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_item_name(c.in), c.out) << c.in;
}

// Siblings are taken in order of cleaned name, then id, both by bytes. The first gets the name as
// it is, and each later duplicate gets the lowest number that gives a free name.
TEST(RebuildRelativePaths, SiblingsGetUniqueNames) {
  // Ordering by cleaned name shows with "a?b", "a:b" and "a_b.": all clean to "a_b", so the ids
  // decide and item 1 stays unnumbered, although "a:b" would sort first by raw bytes. Names that
  // differ in case are different names here.
  struct Case {
    const char* what;
    // A space sorts before a dot, so "report (1).pdf" comes before "report.pdf" and keeps its
    // name. The three equal reports then get no number, (2) and (3), since (1) is taken.
    std::vector<Row> siblings;
    // The number goes before the last dot unless that dot leads the name: "a.tar.gz" gives "a.tar
    // (1).gz", but ".env" gives ".env (1)". When item 2 of the "x" case has taken "x (1)", the
    // item really named that becomes "x (1) (1)".
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"three report.pdf, numbered in id order",
       {{"c", {}, "report.pdf"}, {"a", {}, "report.pdf"}, {"b", {}, "report.pdf"}},
       {{"a", "report.pdf"}, {"b", "report (1).pdf"}, {"c", "report (2).pdf"}}},
      {"an existing report (1).pdf sorts first and keeps its name",
       {{"c", {}, "report.pdf"}, {"a", {}, "report.pdf"}, {"b", {}, "report.pdf"}, {"z", {}, "report (1).pdf"}},
       {{"z", "report (1).pdf"}, {"a", "report.pdf"}, {"b", "report (2).pdf"}, {"c", "report (3).pdf"}}},
      {".env twice: a leading dot does not split",
       {{"1", {}, ".env"}, {"2", {}, ".env"}},
       {{"1", ".env"}, {"2", ".env (1)"}}},
      {"split at the last dot",
       {{"1", {}, ".env.local"}, {"2", {}, ".env.local"}, {"3", {}, "a.tar.gz"}, {"4", {}, "a.tar.gz"}},
       {{"1", ".env.local"}, {"2", ".env (1).local"}, {"3", "a.tar.gz"}, {"4", "a.tar (1).gz"}}},
      {"names without a dot",
       {{"1", {}, "Notes"}, {"2", {}, "Notes"}},
       {{"1", "Notes"}, {"2", "Notes (1)"}}},
      {"dots-only, blank and empty names all become Untitled",
       {{"3", {}, "..."}, {"1", {}, "   "}, {"2", {}, ""}, {"0", {}, "Untitled"}},
       {{"0", "Untitled"}, {"1", "Untitled (1)"}, {"2", "Untitled (2)"}, {"3", "Untitled (3)"}}},
      {"case-only differences both stay",
       {{"1", {}, "Readme"}, {"2", {}, "README"}},
       {{"1", "Readme"}, {"2", "README"}}},
      {"names equal only after cleaning",
       {{"1", {}, "a?b"}, {"2", {}, "a:b"}, {"3", {}, "a_b."}},
       {{"1", "a_b"}, {"2", "a_b (1)"}, {"3", "a_b (2)"}}},
      {"ties go by the id's bytes: a UTF-8 id sorts after ASCII",
       {{"\xC3\xA9", {}, "a"}, {"z", {}, "a"}},
       {{"z", "a"}, {"\xC3\xA9", "a (1)"}}},
      {"a literal numbered name taken by an earlier duplicate moves on",
       {{"1", {}, "x"}, {"2", {}, "x"}, {"3", {}, "x (1)"}},
       {{"1", "x"}, {"2", "x (1)"}, {"3", "x (1) (1)"}}},
  };
  for (const auto& c : cases) {
    StoreTestDb store;
    insert(store, c.siblings);
    ASSERT_TRUE(rebuild_relative_paths(store.db()).ok()) << c.what;
    EXPECT_EQ(paths(store), c.expected) << c.what;
  }
}

TEST(RebuildRelativePaths, NumberingHoldsInLargeFoldersAndUnderDuplicatedFolders) {
  StoreTestDb store;
  // 300 "a.txt" in one folder beside a literal "a (7).txt", which sorts first and keeps its name.
  std::vector<Row> rows = {{"big", {}, "Big"}, {"zz", "big", "a (7).txt"}};
  // Starting at 1000 keeps the ids at four digits, so their byte order is also their numeric
  // order.
  for (int i = 0; i < 300; ++i) rows.push_back({"f" + std::to_string(1000 + i), "big", "a.txt"});
  // Two folders of one name, each holding two files of one name: numbering inside the first folder
  // must not disturb the numbering of the folders themselves.
  for (const char* folder : {"d1", "d2"}) {
    rows.push_back({folder, {}, "Docs"});
    rows.push_back({std::string(folder) + "-x", folder, "x.txt"});
    rows.push_back({std::string(folder) + "-y", folder, "x.txt"});
  }
  insert(store, rows);
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  auto got = paths(store);
  EXPECT_EQ(got["zz"], "Big\\a (7).txt");
  EXPECT_EQ(got["f1000"], "Big\\a.txt");
  // The literal "a (7).txt" takes number 7, so the numbers skip it: f1006 gets (6), f1007 gets (8)
  // and f1299 gets (300).
  for (int i = 1; i < 300; ++i)
    EXPECT_EQ(got["f" + std::to_string(1000 + i)], "Big\\a (" + std::to_string(i < 7 ? i : i + 1) + ").txt") << i;
  EXPECT_EQ(got["d1"], "Docs");
  // Both folders clean to Docs and d1 sorts first, so d2 is numbered. Its children build on "Docs
  // (1)", and their own numbering starts afresh.
  EXPECT_EQ(got["d2"], "Docs (1)");
  EXPECT_EQ(got["d1-x"], "Docs\\x.txt");
  EXPECT_EQ(got["d1-y"], "Docs\\x (1).txt");
  EXPECT_EQ(got["d2-x"], "Docs (1)\\x.txt");
  EXPECT_EQ(got["d2-y"], "Docs (1)\\x (1).txt");
}

TEST(RebuildRelativePaths, FoldersAndFilesShareOneNameSpacePerParent) {
  StoreTestDb store;
  // Items d and f compete for Work at the top level and d wins by id. The item in-d may be called
  // Work as well, because it has a different parent.
  insert(store, {{"d", {}, "Work"}, {"f", {}, "Work"}, {"in-d", "d", "Work"}, {"in-f", "f", "a.txt"}});
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{
                              {"d", "Work"}, {"f", "Work (1)"}, {"in-d", "Work\\Work"}, {"in-f", "Work (1)\\a.txt"}}));
}

TEST(RebuildRelativePaths, WholeTreeAndUnreachedItemsKeepTheirPaths) {
  StoreTestDb store;
  // The rebuild walks down from the top level, so a row that no such walk arrives at keeps "old".
  // That covers a missing parent, an item that is its own parent, and the pair c1 and c2, which
  // name each other.
  insert(store,
         {
             {"d-work", {}, "Work"},
             {"f-report", "d-work", "report.pdf"},
             {"d-sub", "d-work", "Sub"},
             {"d-sub2", "d-work", "sub"},
             {"f-deep", "d-sub", "deep:er.txt"},
             {"d-photos", {}, "Photos."},
             {"f-photo", "d-photos", "a/b.jpg"},
             {"f-top", {}, "top.txt"},
             {"f-orphan", "missing", "orphan.txt"},
             {"f-under-gone", "d-gone", "child.txt"},
             {"d-gone", {}, "Gone"},
             {"f-self", "f-self", "self.txt"},
             {"c1", "c2", "cycle1"},
             {"c2", "c1", "cycle2"},
         },
         "old");
  // A deleted row is not walked, so d-gone keeps its path and so does the child below it, although
  // the child itself is not deleted.
  store.exec("UPDATE items SET deleted = 1 WHERE id = 'd-gone'");
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  // Each part of a path is cleaned by itself, so f-deep becomes Work, Sub and "deep_er.txt" joined
  // by backslashes, and the slash in "a/b.jpg" cannot add a level.
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{
                              {"d-work", "Work"},
                              {"f-report", "Work\\report.pdf"},
                              {"d-sub", "Work\\Sub"},
                              {"d-sub2", "Work\\sub"},
                              {"f-deep", "Work\\Sub\\deep_er.txt"},
                              {"d-photos", "Photos"},
                              {"f-photo", "Photos\\a_b.jpg"},
                              {"f-top", "top.txt"},
                              {"f-orphan", "old"},
                              {"f-under-gone", "old"},
                              {"d-gone", "old"},
                              {"f-self", "old"},
                              {"c1", "old"},
                              {"c2", "old"},
                          }));
  // The service's names stay as they were.
  EXPECT_EQ(store.value("SELECT name FROM items WHERE id = 'f-photo'"), "a/b.jpg");

  // A second pass over the same rows writes the same paths.
  auto first = paths(store);
  // Paths are worked out from the names, not from earlier paths, so numbers and underscores do not
  // build up from pass to pass.
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store), first);
}

TEST(RebuildRelativePaths, RenamedFolderMovesItsDescendants) {
  StoreTestDb store;
  // The folders are stored as a parent and its child, so the file's path has to pick up both
  // names.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Work", ""}, {"s", "d", "Sub", ""}})
                  .ok());
  KossamFile f;
  f.id = "f";
  f.folder_id = "s";
  f.display_name = "a.txt";
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{f}).ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store)["f"], "Work\\Sub\\a.txt");

  // The upsert touches d alone. The rows of s and f stay as they were, and their new paths come
  // from the rebuild, so a rename must be followed by one.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Job", ""}}).ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{
                              {"d", "Job"}, {"s", "Job\\Sub"}, {"f", "Job\\Sub\\a.txt"}}));
}

// A listing's moves the folder has still to follow keep where each entry stands here, over any number
// of passes, until the follow clears them; a move back needs none.
TEST(RebuildRelativePaths, MovesTheFolderHasToFollowKeepWhereTheEntriesStand) {
  StoreTestDb store;
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Work", ""}, {"s", {}, "Old", ""}})
                  .ok());
  KossamFile f;
  f.id = "f";
  f.folder_id = "d";
  f.display_name = "a.txt";
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{f}).ok());
  // This pass gives the items their first paths. There is no earlier path to keep, so nothing is
  // recorded even though the pass is told that the folder has to follow.
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  EXPECT_TRUE(list_unfollowed_paths(store.db())->empty()) << "new items stand nowhere yet";
  const auto unfollowed = [&] {
    std::map<std::string, std::string> out;
    // The list is held in a local so that the loop does not run over part of a temporary that is
    // already gone.
    const auto listed = list_unfollowed_paths(store.db()).value();
    for (const auto& [id, path] : listed) out[id] = path;
    return out;
  };

  // The first of two passes before the follow: d goes from Work to Job, s from Old to New, and f
  // moves along with d to Job\a.txt.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Job", ""}, {"s", {}, "New", ""}}).ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  f.display_name = "b.txt";
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{f}).ok());
  // This takes s back to the name it started with, while f gets a new name on top of its folder's
  // move.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"s", {}, "Old", ""}}).ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{{"d", "Job"}, {"s", "Old"}, {"f", "Job\\b.txt"}}));
  EXPECT_EQ(unfollowed(), (std::map<std::string, std::string>{{"d", "Work"}, {"f", "Work\\a.txt"}}));
  // The scan compares each entry where it stands.
  auto scanned = list_scan_items(store.db(), "/drive");
  ASSERT_TRUE(scanned.ok());
  std::map<std::string, std::string> scan_paths;
  for (const auto& item : scanned->items) scan_paths[std::string(item.id())] = std::string(item.relative_path());
  EXPECT_EQ(scan_paths, (std::map<std::string, std::string>{{"d", "Work"}, {"s", "Old"}, {"f", "Work\\a.txt"}}));

  ASSERT_TRUE(clear_unfollowed_paths(store.db()).ok());
  EXPECT_TRUE(unfollowed().empty());
  // Paths the folder holds already (a rename made here, listed) keep nothing.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Work", ""}}).ok());
  // Without FolderToFollow the change from Job to Work is taken as already made on disk, so no
  // earlier path is kept.
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_TRUE(unfollowed().empty());
}

// Items new to the store below a folder the listing moved stand where that folder stands until it is
// followed, in the pass that moved it and in a later one; one new elsewhere (under the moved folder's
// old name too) stands at its own path.
TEST(RebuildRelativePaths, ItemsNewBelowAMovedFolderStandWhereThatFolderStands) {
  StoreTestDb store;
  // Builds a file with the three fields these tests need and leaves the others at their defaults.
  const auto file = [](std::string id, std::string folder, std::string name) {
    KossamFile f;
    f.id = std::move(id);
    f.folder_id = std::move(folder);
    f.display_name = std::move(name);
    return f;
  };
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{{"d", {}, "Work", ""}}).ok());
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{file("f", "d", "a.txt")}).ok());
  // The starting point: d and f have paths and there are no records.
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  const auto unfollowed = [&] {
    std::map<std::string, std::string> out;
    const auto listed = list_unfollowed_paths(store.db()).value();
    for (const auto& [id, path] : listed) out[id] = path;
    return out;
  };

  // In one listing d is renamed to Job, t is new below it, and a new folder w takes the name Work
  // that d has just left.
  ASSERT_TRUE(upsert_folder_item(store.db(), std::vector<KossamFolder>{
                                                 {"d", {}, "Job", ""}, {"t", "d", "Sub", ""}, {"w", {}, "Work", ""}})
                  .ok());
  // The new files cover three places: n directly below the moved folder, m one level deeper
  // through the new folder t, and x below the folder that reuses the old name.
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{file("n", "d", "n.txt"), file("m", "t", "m.txt"),
                                                       file("x", "w", "a.txt")})
                  .ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  EXPECT_EQ(paths(store)["n"], "Job\\n.txt");
  // The path of x has the same text as the place where f still stands. The parents tell the two
  // apart, so matching on path prefixes would go wrong here.
  EXPECT_EQ(paths(store)["x"], "Work\\a.txt");
  // New items under d inherit its standing place: m has the path Job\Sub\m.txt but stands at
  // Work\Sub\m.txt. Items w and x have no moved ancestor and so no record.
  EXPECT_EQ(unfollowed(), (std::map<std::string, std::string>{{"d", "Work"},
                                                              {"f", "Work\\a.txt"},
                                                              {"m", "Work\\Sub\\m.txt"},
                                                              {"n", "Work\\n.txt"},
                                                              {"t", "Work\\Sub"}}));

  // Listed again before the folder followed: what is new now stands there too.
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{file("o", "t", "o.txt")}).ok());
  // No folder moves in this pass. The place of o comes from the record that t still carries from
  // the pass before.
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  EXPECT_EQ(unfollowed()["o"], "Work\\Sub\\o.txt");
  // The five earlier records have to survive the pass; o makes the sixth.
  EXPECT_EQ(unfollowed().size(), 6u);

  // Once followed, a new item stands at its path.
  ASSERT_TRUE(clear_unfollowed_paths(store.db()).ok());
  ASSERT_TRUE(upsert_file_item(store.db(), std::vector{file("p", "t", "p.txt")}).ok());
  ASSERT_TRUE(rebuild_relative_paths(store.db(), PathChange::FolderToFollow).ok());
  EXPECT_TRUE(unfollowed().empty());
  EXPECT_EQ(paths(store)["p"], "Job\\Sub\\p.txt");
}

TEST(RebuildRelativePaths, OnlyTheFirst129LevelsGetPaths) {
  StoreTestDb store;
  std::vector<Row> chain;
  // The chain is one item per level, each the child of the one before. All share the name L, which
  // never clashes because no two have the same parent.
  for (int level = 1; level <= 130; ++level)
    chain.push_back({"n" + std::to_string(level), level == 1 ? std::nullopt : std::optional("n" + std::to_string(level - 1)),
                     "L"});
  insert(store, chain, "old");
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  auto got = paths(store);
  std::string expected = "L";
  // The expected path grows by one part after each check: level 1 is "L", level 2 is "L\L", and
  // level 129 has 129 parts.
  for (int level = 1; level <= 129; ++level) {
    EXPECT_EQ(got["n" + std::to_string(level)], expected) << level;
    expected += "\\L";
  }
  // An item past the limit is skipped without an error, and the path it had is not cleared.
  EXPECT_EQ(got["n130"], "old");
}

TEST(RebuildRelativePaths, NothingToReachWritesNothing) {
  StoreTestDb store;
  // An empty table counts as success.
  EXPECT_TRUE(rebuild_relative_paths(store.db()).ok());
  // Item a names a parent that does not exist and b hangs below a, so the walk has no place to
  // start.
  insert(store, {{"a", "x", "a"}, {"b", "a", "b"}}, "old");
  EXPECT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{{"a", "old"}, {"b", "old"}}));
}

TEST(RebuildRelativePaths, UnreadableRowWritesNothing) {
  StoreTestDb store;
  insert(store, {{"a", {}, "a"}, {"b", {}, "b"}}, "old");
  // A blob literal stays a blob in SQLite whatever the column's type, so this name cannot be read
  // as text.
  store.exec("UPDATE items SET name = X'6869' WHERE id = 'b'");
  auto rebuilt = rebuild_relative_paths(store.db());
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().message(), "read item path row");
  // Item a is readable and still keeps "old": the rows are read to the end before the first path
  // is written.
  EXPECT_EQ(paths(store), (std::map<std::string, std::string>{{"a", "old"}, {"b", "old"}}));

  store.exec("DROP TABLE items");
  // The full text joins the step that failed and SQLite's own message with a colon.
  EXPECT_EQ(rebuild_relative_paths(store.db()).error().full(), "prepare item path rebuild: no such table: items");
}

TEST(RebuildRelativePaths, APassOverUnchangedPathsWritesNothing) {
  StoreTestDb store;
  insert(store, {{"a", {}, "A"}, {"a1", "a", "inner"}, {"b", {}, "B"}}, "old");
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  // The trigger fires for a row even if the update sets the same value again, so the pass below
  // succeeds only if unchanged rows are left out of the updates.
  store.exec("CREATE TRIGGER no_writes BEFORE UPDATE OF relative_path ON items BEGIN SELECT RAISE(ABORT, 'written'); END;");
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  // This sets name and not relative_path, so the trigger lets it through.
  store.exec("UPDATE items SET name = 'C' WHERE id = 'b'");
  auto changed = rebuild_relative_paths(store.db());
  ASSERT_FALSE(changed.ok());  // the one changed path is written (and refused here)
  EXPECT_EQ(changed.error().full(), "update relative path for item b: written");
}

TEST(RebuildRelativePaths, FailedUpdateKeepsEarlierPathsAndTheNextPassRepairs) {
  StoreTestDb store;
  insert(store, {{"a", {}, "A"}, {"b", {}, "B"}, {"c", {}, "C"}, {"b1", "b", "inner"}}, "old");
  // The updates run in path order with parents first: A, B, B\inner, C. Refusing b therefore
  // leaves one row written and two untried.
  store.exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE OF relative_path ON items WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused b'); END;");
  auto rebuilt = rebuild_relative_paths(store.db());
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().full(), "update relative path for item b: refused b");
  // The failure ends the pass but does not undo the path already given to a. The table can hold
  // new and old paths together until a later pass succeeds.
  EXPECT_EQ(paths(store),
            (std::map<std::string, std::string>{{"a", "A"}, {"b", "old"}, {"b1", "old"}, {"c", "old"}}));

  store.exec("DROP TRIGGER refuse_b");
  // No cleanup is needed between the passes: this one works the paths out again and writes those
  // that still differ, which are b, b1 and c.
  ASSERT_TRUE(rebuild_relative_paths(store.db()).ok());
  EXPECT_EQ(paths(store),
            (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}, {"b1", "B\\inner"}, {"c", "C"}}));
}

}  // namespace
}  // namespace velmora::core
