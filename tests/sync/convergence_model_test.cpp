// The whole engine against a model: seeded random sequences of changes on both sides, syncs and
// crashes mid-push with restarts; after a final quiet sync both sides hold the same tree, nothing is
// doubled, nothing the user wrote at a sync point is lost, and no temporary file is left. A failing
// sequence is shrunk and printed with its seed. Eight shards of 250 seeds each cover seeds 1-2000;
// VELMORA_MODEL_SEQUENCES sets how many run instead (the long run uses 100000), VELMORA_MODEL_SEED
// starts elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "drive/sync/drive_folder.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

enum class Op { Write, Edit, Rename, Move, Delete, MakeFolder, ServiceEdit, ServiceDelete, Sync, Crash };

struct Step {
  Op op;
  uint32_t a = 0, b = 0, c = 0;  // choices, read modulo what exists when the step runs
};

const char* op_name(Op op) {
  static const char* const kNames[] = {"write",        "edit",           "rename", "move",  "delete",
                                       "make-folder",  "service-edit",   "service-delete", "sync", "crash"};
  return kNames[static_cast<int>(op)];
}

std::string describe(const std::vector<Step>& steps) {
  std::ostringstream out;
  for (const auto& s : steps) out << "  {Op::" << op_name(s.op) << ", " << s.a << ", " << s.b << ", " << s.c << "}\n";
  return out.str();
}

const char* const kFolders[] = {"", "D", "D/E", "F"};
const char* const kNames[] = {"a.txt", "b.txt", "c.txt"};
constexpr const char* kAnchor = "anchor.txt";

class ModelRun {
 public:
  ModelRun() {
    world_.use_drive(drive_);
    std::filesystem::create_directories(world_.root());
  }

  // Empty or the first broken promise.
  std::string run(const std::vector<Step>& steps) {
    reset();
    for (const auto& step : steps) {
      if (auto failed = apply(step); !failed.empty()) return failed;
    }
    for (int i = 0; i < 3; ++i)
      if (auto failed = sync(); !failed.empty()) return failed;
    return check();
  }

 private:
  std::filesystem::path root() const { return world_.root(); }

  void reset() {
    world_.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
    for (const auto& f : drive_.files()) drive_.remove_file(f.id);
    for (const auto& f : drive_.folders()) drive_.remove_folder(f.id);
    drive_.clear_requests();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    protected_.clear();
    superseded_.clear();
    service_versions_.clear();
    next_version_ = 0;
    // A file no step touches: a pull that lists no file at all trashes nothing, by design.
    velmora::testing::write_file(root() / kAnchor, "anchor\n");
    (void)run_sync_cycle(*world_.core);
  }

  std::vector<std::filesystem::path> local_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& [path, bytes] : testing::local_tree(root()))
      if (!path.ends_with("/") && path != kAnchor) out.push_back(root() / path);
    return out;
  }

  std::filesystem::path folder(uint32_t choice) const {
    const std::string name = kFolders[choice % std::size(kFolders)];
    return name.empty() ? root() : root() / name;
  }

  std::string version() { return "version " + std::to_string(next_version_++) + "\n"; }

  std::string apply(const Step& step) {
    auto files = local_files();
    auto pick = [&](uint32_t choice) { return files[choice % files.size()]; };
    std::error_code ignored;
    switch (step.op) {
      case Op::Write: {
        auto where = folder(step.a);
        if (!std::filesystem::exists(where)) return {};
        auto path = where / kNames[step.b % std::size(kNames)];
        if (std::filesystem::exists(path)) return {};
        velmora::testing::write_file(path, version());
        return {};
      }
      case Op::Edit:
        if (files.empty()) return {};
        protected_.erase(velmora::testing::read_file(pick(step.a)));  // the user's own overwrite
        velmora::testing::write_file(pick(step.a), version());
        return {};
      case Op::Rename: {
        if (files.empty()) return {};
        auto from = pick(step.a);
        auto to = from.parent_path() / kNames[step.b % std::size(kNames)];
        if (!std::filesystem::exists(to)) std::filesystem::rename(from, to, ignored);
        return {};
      }
      case Op::Move: {
        if (files.empty()) return {};
        auto from = pick(step.a);
        auto where = folder(step.b);
        if (!std::filesystem::exists(where) || std::filesystem::exists(where / from.filename())) return {};
        std::filesystem::rename(from, where / from.filename(), ignored);
        return {};
      }
      case Op::Delete:
        if (files.empty()) return {};
        protected_.erase(velmora::testing::read_file(pick(step.a)));
        std::filesystem::remove(pick(step.a), ignored);
        return {};
      case Op::MakeFolder:
        std::filesystem::create_directories(folder(step.a), ignored);
        return {};
      case Op::ServiceEdit:
      case Op::ServiceDelete: {
        auto there = drive_.files();
        std::erase_if(there, [](const auto& f) { return f.name == kAnchor && !f.folder_id; });
        if (there.empty()) return {};
        const auto& file = there[step.a % there.size()];
        protected_.erase(file.content);  // the other side's own change
        superseded_.insert(file.content);
        if (step.op == Op::ServiceDelete)
          drive_.remove_file(file.id);
        else
          drive_.set_content(file.id, service_versions_.emplace(version()).first->c_str());
        return {};
      }
      case Op::Sync:
        return sync();
      case Op::Crash:
        return crash(step.a);
    }
    return {};
  }

  // What is in the folder at a sync point must survive somewhere.
  void note_sync_point() {
    for (const auto& [path, bytes] : testing::local_tree(root()))
      if (!path.ends_with("/") && !superseded_.contains(bytes)) protected_.insert(bytes);
  }

  std::string sync() {
    note_sync_point();
    auto ran = run_sync_cycle(*world_.core);
    return ran.ok() ? std::string() : "sync failed: " + ran.error().full();
  }

  // The push stops at job `at` after the service accepted it (odd) or before it was sent (even), and
  // the program starts again on the same files.
  std::string crash(uint32_t at) {
    note_sync_point();
    (void)ensure_local_drive_folder(*world_.core);
    if (auto scanned = scan_local_changes(*world_.core); !scanned) return "scan failed: " + scanned.error().full();
    auto jobs = list_pending_mutations(world_.core->database);
    if (!jobs.ok()) return "jobs unreadable";
    const size_t stop = jobs->empty() ? 0 : (at / 2) % jobs->size();
    for (size_t i = 0; i < jobs->size() && i <= stop; ++i) {
      const auto& job = (*jobs)[i];
      (void)mark_mutation_running(world_.core->database, job.id);
      if (i == stop && at % 2 == 0) break;
      auto pushed = push_mutation(*world_.core, world_.session(), job);
      if (i < stop) (void)(pushed ? mark_mutation_done(world_.core->database, job.id)
                                  : mark_mutation_failed(world_.core->database, job.id, pushed.error().message()));
    }
    world_.restart();
    world_.use_drive(drive_);
    return {};
  }

  std::string check() const {
    const Tree local = testing::local_tree(root());
    Tree there = testing::service_tree(drive_);
    std::erase_if(there, [&](const auto& e) { return !local.contains(e.first) && service_versions_.contains(e.second); });
    std::ostringstream out;
    if (local != there) {
      out << "the trees differ\n  here:";
      for (const auto& [p, b] : local) out << " " << p << "=" << b.substr(0, b.size() ? b.size() - 1 : 0) << ";";
      out << "\n  there:";
      for (const auto& [p, b] : there) out << " " << p << "=" << b.substr(0, b.size() ? b.size() - 1 : 0) << ";";
      return out.str();
    }
    std::set<std::string> places;
    for (const auto& f : drive_.files()) {
      if (!places.insert(f.folder_id.value_or("") + "/" + f.name).second) return "doubled on the service: " + f.name;
    }
    std::set<std::string> kept;
    for (const auto& [p, b] : there) kept.insert(b);
    for (const auto& [p, b] : testing::local_tree(root() / "Trash")) kept.insert(b);
    for (const auto& v : protected_)
      if (!kept.contains(v)) return "lost: " + v;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root()))
      if (entry.path().filename().string().starts_with(".~kossam-")) return "temporary file left: " + entry.path().string();
    return {};
  }

  FakeDriveService drive_;
  SyncWorld world_;
  std::set<std::string> protected_, superseded_;
  // Written on the service: a plain folder (no placeholders) shows such a file only once it was here.
  std::set<std::string> service_versions_;
  int next_version_ = 0;
};

std::vector<Step> random_steps(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(3, 12), op(0, 9);
  std::uniform_int_distribution<uint32_t> choice(0, 1000);
  std::vector<Step> steps(static_cast<size_t>(length(rng)));
  for (auto& s : steps) s = Step{static_cast<Op>(op(rng)), choice(rng), choice(rng), choice(rng)};
  return steps;
}

// Drops steps while the sequence still fails.
std::vector<Step> shrink(ModelRun& model, std::vector<Step> steps) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      auto fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (!model.run(fewer).empty()) {
        steps = std::move(fewer);
        smaller = true;
        break;
      }
    }
  }
  return steps;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Runs `count` sequences from `first_seed`, each from its own seed.
void run_sequences(uint64_t first_seed, uint64_t count) {
  ModelRun model;
  for (uint64_t seed = first_seed; seed < first_seed + count; ++seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto steps = random_steps(rng);
    if (auto failed = model.run(steps); !failed.empty()) {
      auto small = shrink(model, steps);
      FAIL() << "seed " << seed << ": " << failed << "\nshrunk: " << model.run(small) << "\nshrunk sequence:\n"
             << describe(small);
    }
  }
}

// CI runs the shards side by side, each on its own seed range. With VELMORA_MODEL_SEQUENCES or
// VELMORA_MODEL_SEED set, shard 0 runs exactly those sequences and the other shards run none.
constexpr uint64_t kShards = 8, kShardSequences = 250;

class Shard : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Shard, RandomSequencesConverge) {
  const uint64_t shard = GetParam();
  if (std::getenv("VELMORA_MODEL_SEQUENCES") || std::getenv("VELMORA_MODEL_SEED")) {
    if (shard == 0)
      run_sequences(env_number("VELMORA_MODEL_SEED", 1), env_number("VELMORA_MODEL_SEQUENCES", kShardSequences));
    return;
  }
  run_sequences(1 + shard * kShardSequences, kShardSequences);
}

INSTANTIATE_TEST_SUITE_P(ConvergenceModel, Shard, ::testing::Range<uint64_t>(0, kShards),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace velmora::core
