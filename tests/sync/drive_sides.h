// Both sides of one drive for whole-cycle tests: the fake drive service, keeping its tree whole as the
// service does, and a started core on a real folder, with both trees and the status read back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core::testing {

class DriveSides {
 public:
  using Tree = std::map<std::string, std::string>;

  DriveSides() {
    world.use_drive(drive);
    drive.keep_tree_whole(true);  // as the service keeps it: nothing goes into a folder it does not hold
  }
  virtual ~DriveSides() = default;

  // One cycle; a failed one fails the test.
  virtual void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  void syncs(int count) {
    for (int i = 0; i < count; ++i) sync();
  }
  Tree service() const { return service_tree(drive); }
  // Read whole: through a mount, every placeholder is fetched.
  Tree local() const { return local_tree(world.root()); }
  Tree trash() const { return local_tree(world.root() / "Trash"); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  // The service's id of the first file, else folder, of that name.
  std::string id_of(const std::string& name) const {
    for (const auto& f : drive.files())
      if (f.name == name) return f.id;
    for (const auto& f : drive.folders())
      if (f.name == name) return f.id;
    return {};
  }

  velmora::testing::FakeDriveService drive;
  SyncWorld world;
};

}  // namespace velmora::core::testing
