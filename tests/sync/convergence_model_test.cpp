// The convergence model (tests/sync/convergence_model.h) over the plain drive folder. Eight shards of
// 250 seeds each cover seeds 1-2000; VELMORA_MODEL_SEQUENCES sets how many run instead (the long run,
// scripts/model-long, uses 100000) and VELMORA_MODEL_SEED starts elsewhere.
#include "tests/sync/convergence_model.h"

namespace velmora::core::model {
namespace {

// CI runs the shards side by side, each on its own seed range. With VELMORA_MODEL_SEQUENCES or
// VELMORA_MODEL_SEED set, shard 0 runs exactly those sequences and the other shards run none.
constexpr uint64_t kShards = 8, kShardSequences = 250;

// Holds nothing but the shard index as its test parameter. With no state shared through the
// fixture, each shard builds its own model and can run in a process of its own beside the others.
class Shard : public ::testing::TestWithParam<uint64_t> {};

// One body serves two modes, the fixed seed ranges and a range asked for through the environment.
// It ends with no check of its own, so a sequence that fails has to be reported from inside
// run_sequences.
TEST_P(Shard, RandomSequencesConverge) {
  const uint64_t shard = GetParam();
  // Made once for the whole shard and handed to every sequence of it, which relies on each
  // sequence starting where the first did whatever the one before left.
  // EachSequenceStartsWhereTheFirstDid below holds that rule.
  ModelRun model;
  // Only the presence of a variable counts here, not its value, and one of the two is enough to
  // leave the fixed ranges. The other then takes the default given in the call below: with just
  // VELMORA_MODEL_SEED=5000 set, shard 0 runs 250 sequences from seed 5000 on.
  if (std::getenv("VELMORA_MODEL_SEQUENCES") || std::getenv("VELMORA_MODEL_SEED")) {
    // Every shard sees the same environment, so without this test all eight would run the same
    // requested sequences, eight times the work for one result.
    if (shard == 0)
      run_sequences(model, env_number("VELMORA_MODEL_SEED", 1), env_number("VELMORA_MODEL_SEQUENCES", kShardSequences));
    // Shards 1 to 7 leave here having run nothing and count as passed. For shard 0 the return
    // keeps its usual range from being run on top of the one asked for.
    return;
  }
  // Seeds count from 1 and the step between shards is the number each one runs, so the ranges
  // touch without overlapping: shard 0 takes 1 to 250, shard 3 takes 751 to 1000, shard 7 takes
  // 1751 to 2000. Changing kShards or kShardSequences moves the last seed with it, 8 * 250 = 2000
  // as it stands.
  run_sequences(model, 1 + shard * kShardSequences, kShardSequences);
}

// Sequences the model found, shrunk, each for the fault it showed.
const Kept kKept[] = {
    {"a file made on both sides at once under one name was doubled there",
     {{Op::Write, 0, 2, 0}, {Op::ServiceWrite, 0, 2, 0}}},
    {"a folder made on both sides at once under one name was doubled there",
     {{Op::MakeFolder, 0, 2, 0}, {Op::ServiceMakeFolder, 0, 2, 0}}},
    {"a folder made here, queued before a crash and removed after it was made there all the same",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"a folder made there just before a crash and removed here after it stayed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"a folder removed here before a scan had seen it sent stayed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"a folder renamed here before a scan had seen it sent was doubled there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0}}},
    {"a file queued in a folder renamed here, which the service then deleted, waited for ever",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::ServiceDeleteFolder, 0, 0, 0},
      {Op::Write, 1, 0, 0}}},
    {"a file sent just before its folder was renamed there went to the trash here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 1, 1, 0},
      {Op::ServiceRenameFolder, 0, 1, 0}}},
    {"a rename here onto a name made there meanwhile doubled that name there",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceWrite, 1, 1, 0}, {Op::Rename, 0, 1, 0}}},
    {"an upload accepted before a crash, then renamed there, was sent again",
     {{Op::Write, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 0, 0}}},
    {"an upload accepted before a crash, renamed there and removed here stayed there",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 1, 0}, {Op::Delete, 0, 0, 0}}},
    {"a file renamed here after a crash during its edit lost the edit there",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::Rename, 0, 1, 0}}},
    {"a file removed here after a crash during its edit kept the edit there",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"a file renamed here with its bytes changed, onto a name another file took there, was doubled there",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceWrite, 0, 1, 0}, {Op::Rename, 0, 1, 0}, {Op::Edit, 0, 0, 0}}},
    {"an upload accepted before a crash, then moved there, was sent again",
     {{Op::ServiceMakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"an upload accepted before a crash, then renamed there and edited here, stayed there beside the edit",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0}}},
    {"an upload accepted before a crash, moved there out of its folder, which was then deleted there, was trashed here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceMove, 0, 0, 1},
      {Op::ServiceDeleteFolder, 0, 0, 0}}},
    {"a file sent into a folder the service had just renamed, then removed here, stayed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0},
      {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"an upload accepted before a crash and renamed there before the pull listed it went to the trash here",
     {{Op::Write, 0, 1, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceRename, 0, 0, 0}}},
    {"a folder made here inside a folder the service renamed was made there but removed here as an orphan",
     {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceRenameFolder, 0, 0, 0}, {Op::MakeFolder, 1, 0, 0}}},
    {"an upload accepted before a crash and moved there, then removed here with its folder, stayed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceMove, 0, 0, 1},
      {Op::DeleteFolder, 0, 0, 0}}},
    {"an edit sent just before a crash and then renamed here never reached the service under the new name",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Rename, 0, 1, 0}}},
    {"a folder made before a crash and renamed there, with a file sent into it: the model stopped a cycle early",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0}, {Op::MakeFolder, 1, 0, 0},
      {Op::Write, 2, 0, 0}}},
    {"a file in a folder the service moved into another: the model stopped a cycle early",
     {{Op::MakeFolder, 0, 1, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Write, 2, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMoveFolder, 0, 0, 1}}},
    {"an upload accepted before a crash and moved there into a folder made here was sent again",
     {{Op::Write, 0, 1, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"a rename onto a name taken there, sent just before a crash, failed on every cycle after",
     {{Op::MakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMakeFolder, 1, 0, 0}, {Op::RenameFolder, 0, 0, 0},
      {Op::Crash, 1, 0, 0}}},
    {"an edit here of a file moved there left the old version there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::Edit, 0, 0, 0}}},
    {"a folder made here under the name of a folder renamed here took that folder's files there",
     {{Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0}, {Op::MakeFolder, 0, 2, 0},
      {Op::Write, 2, 0, 0}}},
    {"an upload accepted before a crash, then removed here, written again and removed again, stayed there",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::Delete, 0, 0, 0}}},
    {"an upload accepted before a crash and moved there into a folder made there was sent again",
     {{Op::Write, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"an upload accepted before a crash and renamed there, its name then taken there, became a conflicted copy",
     {{Op::Write, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 0, 0}, {Op::ServiceWrite, 0, 1, 0}}},
    {"an upload accepted before a crash, edited here, renamed there and its name taken there, stayed there",
     {{Op::Write, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::ServiceRename, 0, 0, 0},
      {Op::ServiceWrite, 0, 1, 0}}},
    {"an upload accepted before a crash, then moved and renamed there, was sent again",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
      {Op::ServiceRename, 0, 1, 0}}},
    {"a file written here twice over the name of a file made there, a crash between, doubled a conflicted copy there",
     {{Op::ServiceWrite, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 0, 2, 0}, {Op::Crash, 0, 0, 0},
      {Op::Write, 0, 2, 0}}},
    {"an upload accepted before a crash, renamed there and renamed here, stayed there under the service's name",
     {{Op::Write, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 2, 0, 0}, {Op::Delete, 0, 0, 0},
      {Op::ServiceRename, 0, 0, 0}, {Op::Rename, 0, 2, 0}}},
    {"an upload accepted before a crash, edited here and renamed there, lost the edit there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 2, 0, 0}, {Op::Edit, 0, 0, 0},
      {Op::ServiceRename, 0, 0, 0}}},
    {"a file moved there into a folder not here, its name then taken there, stayed there as well",
     {{Op::Write, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
      {Op::ServiceWrite, 1, 0, 0}}},
    {"a folder made here and sent before a crash, then moved there, took a file written into it there twice",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMoveFolder, 1, 0, 0},
      {Op::Write, 1, 0, 0}}},
    {"a file sent before a crash, moved there out of its folder and edited here, lost the edit there",
     {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 1, 0}, {Op::Crash, 64, 0, 0},
      {Op::ServiceMove, 0, 0, 1}, {Op::Edit, 0, 0, 0}}},
    {"a file sent before a crash, removed here with its folder and moved there out of it, stayed there",
     {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 1, 0}, {Op::Crash, 64, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 1}}},
    {"an edit sent just before a crash and then moved here into a new folder never reached that folder there",
     {{Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::MakeFolder, 0, 1, 0}, {Op::Move, 0, 1, 0}}},
    {"an edit sent into a folder the service then moved into a folder not here was never taken as that item",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::Edit, 0, 0, 0}, {Op::ServiceMoveFolder, 1, 0, 0}}},
    {"a conflicted copy sent before a crash and renamed back here was sent a second time",
     {{Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::Rename, 0, 1, 0}}},
    {"a file sent before a crash, edited here before a pull listed it and renamed after, left the sent bytes there",
     {{Op::Write, 0, 2, 0}, {Op::Crash, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 2, 0, 0}, {Op::Edit, 1, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::Rename, 1, 0, 0}}},
    {"an upload accepted before a crash and moved there onto the name of a file made here was sent again",
     {{Op::MakeFolder, 0, 0, 0}, {Op::MakeFolder, 1, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::Write, 1, 2, 0},
      {Op::Write, 0, 2, 0}, {Op::Crash, 976, 0, 0}, {Op::ServiceMove, 0, 0, 2}}},
    {"a folder made here under the name another folder took there kept a copy of what that one held",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0},
      {Op::MakeFolder, 0, 2, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 2, 0}}},
    {"a folder renamed here onto a name taken in the folder the service had moved it into was doubled there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0},
      {Op::RenameFolder, 0, 2, 0}, {Op::ServiceMoveFolder, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 2, 0}}},
    {"a file sent and renamed there onto the name of a file made here, its name taken there, was held twice there",
     {{Op::Write, 0, 1, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceDelete, 1, 0, 0},
      {Op::ServiceRename, 0, 0, 0}, {Op::ServiceWrite, 0, 1, 0}}},
    {"a file sent, renamed there, deleted here, and its old name taken there by a new file, stayed there",
     {{Op::Write, 0, 1, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceDelete, 1, 0, 0},
      {Op::Delete, 1, 0, 0}, {Op::ServiceRename, 0, 2, 0}, {Op::ServiceWrite, 0, 1, 0}}},
    {"a folder made here for a move there into a folder made there, then deleted here, stayed there",
     {{Op::Write, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"a file moved there out of a folder removed here, into a folder never here, stayed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 1, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}},
    {"an edit sent just before a crash and deleted there before a pull listed it stayed here",
     {{Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceDelete, 0, 0, 0}}},
    {"a file renamed and edited there, then written here during its download, kept the user's bytes here only",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0}, {Op::ServiceEdit, 0, 0, 0},
      {Op::EditDuringDownload, 0, 0, 0}}},
    {"a file renamed here and edited there, then written here during its download, kept the user's bytes here only",
     {{Op::Write, 0, 1, 0}, {Op::EditDuringDownload, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0},
      {Op::ServiceEdit, 0, 0, 0}}},
    {"a file replaced here after the service moved it, the program stopped before the pull, stayed there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 1, 0, 1}, {Op::Delete, 1, 2, 0},
      {Op::Write, 1, 3, 1}, {Op::ServiceMove, 1, 1, 0}, {Op::ServiceWrite, 1, 0, 0}, {Op::Crash, 1, 0, 0}}},
    {"seed 202876: a folder made there again under a gone one's name, a file written in it during its download",
     {{Op::EditDuringDownload, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0},
      {Op::ServiceDeleteFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}}},
    {"seed 214703: a folder made here under the name the service renamed another file onto was made beside it there",
     {{Op::Write, 0, 2, 0}, {Op::Crash, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 1, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 2, 0}}},
    {"seed 114789: an empty folder renamed here and deleted there was taken away here by a pull run to its end",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::ServiceDeleteFolder, 0, 0, 0},
      {Op::StopInPull, 287, 0, 0}}},
    {"seed 134116: a file made there, replaced here by a folder that took its inode number, the pull stopped: the "
     "folder was taken for a new one and the one its creation stored for gone here",
     {{Op::ServiceWriteOtherCase, 0, 1, 0}, {Op::Sync, 1, 0, 0}, {Op::ReplaceFileWithFolder, 0, 1, 1},
      {Op::StopInPull, 0, 0, 0}}},
    {"seed 129984: a file written here into a folder that replaced a file edited and sent took that file's inode "
     "number, and was taken for the edit already sent (as the file system numbered it)",
     {{Op::ServiceWriteOtherCase, 854, 647, 1}, {Op::ServiceMoveFolder, 836, 866, 4}, {Op::MoveFolder, 166, 1, 0},
      {Op::WriteOtherCase, 0, 2, 1}, {Op::ReplaceFolderWithFile, 2, 362, 881}, {Op::StopInPull, 0, 1, 3},
      {Op::ServiceMoveFolder, 1, 2, 875}, {Op::ServiceMoveFolder, 0, 21, 701}, {Op::EditKeepingStamp, 971, 1, 295},
      {Op::MakeFolder, 3, 607, 1}, {Op::Sync, 528, 999, 2}, {Op::ServiceRename, 0, 2, 1},
      {Op::ReplaceFileWithFolder, 79, 0, 0}}},
    {"seed 201274: a file replaced here by a folder that went up under its name at a crash, the file then edited "
     "there: the file's deletion was tried again on every cycle, the folder never moved aside",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::MakeFolder, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}},
    {"seed 149051: a folder deleted here and made again on its inode number, renamed there, a stop in the pull once "
     "it followed: the folder went from both sides, where the pull run to its end kept it on both",
     {{Op::ServiceMakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::MakeFolder, 0, 2, 0},
      {Op::ServiceRenameFolder, 0, 0, 0}, {Op::StopInPull, 2, 0, 0}}},
    {"seed 1000701: a file edited here keeping its stamp and a folder deleted here, the edit sent and a crash before "
     "the folder's deletion went, the file moved there into the folder: held twice on the service",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ServiceMove, 0, 0, 0}}},
    {"seed 1000701, the same with the folder's deletion sent at a second crash and the file moved there into a folder "
     "made there: the edit sent was taken for new there, and the file here went up again",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMakeFolder, 1, 1, 0},
      {Op::EditKeepingStamp, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"seed 162907: a folder replaced here by a file, the file sent and a crash before the folder's deletion went, the "
     "file moved there into the folder: the folder was taken to hold something new, and the file here went up again",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"seed 236278: a folder made here and sent at a crash, renamed there with a folder made in it, then deleted "
     "here and a folder made here under its new name: that one was made beside it there",
     {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0},
      {Op::ServiceMakeFolder, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}}},
    {"seed 413393: a folder replaced here by a file after an edit that kept its stamp, a crash, the edit moved there "
     "into the folder: the edit was taken to be new there, and held twice on the service",
     {{Op::ServiceMakeFolder, 0, 1, 0}, {Op::ServiceMakeFolder, 1, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::MakeFolder, 1, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0}, {Op::ReplaceFolderWithFile, 2, 0, 0},
      {Op::Crash, 398, 0, 0}, {Op::ServiceMove, 1, 0, 0}}},
    {"seed 1006922: two conflicted copies of one file, one written here during its download, a stop in the pull: "
     "the edit after it changed the other copy than with the pull run to its end (they fell in other seconds)",
     {{Op::RenameFolder, 2, 389, 743}, {Op::WriteOtherCase, 3, 2, 1}, {Op::ServiceMoveFolder, 957, 57, 39},
      {Op::Rename, 598, 2, 523}, {Op::ServiceWrite, 889, 562, 734}, {Op::ServiceRename, 2, 882, 979},
      {Op::EditDuringDownload, 0, 228, 378}, {Op::WriteOtherCase, 815, 474, 484}, {Op::Write, 0, 93, 782},
      {Op::ServiceWrite, 311, 437, 205}, {Op::EditKeepingStamp, 3, 426, 647}, {Op::ServiceRenameFolder, 0, 2, 691},
      {Op::StopInPull, 526, 47, 416}, {Op::Edit, 199, 202, 983}}},
    {"seed 1411830: a folder renamed here and sent, its file renamed there, a stop once the listing was stored: "
     "the file was taken for renamed here and its old letter case sent back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::WriteOtherCase, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::ServiceRename, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 1653566: folders made on both sides and synced at a stop, a file made there in one and a folder moved "
     "there, then a folder replaced here by a file: the file made there, never here, was deleted there, in no Trash",
     {{Op::MakeFolder, 0, 0, 0}, {Op::MakeFolder, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 1, 0}, {Op::StopInPull, 0, 0, 0},
      {Op::ServiceWriteOtherCase, 2, 0, 0}, {Op::ServiceMoveFolder, 1, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    {"seed 1810989: a file sent at a crash, then moved here into a new folder before any pull: a pull run to "
     "its end took the move sent for the copy at the top moved there, and put the file back at the top",
     {{Op::Write, 0, 0, 0}, {Op::Rename, 0, 1, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::Move, 1, 1, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 4437152: a folder synced, renamed here and replaced by a file of its new name, the service renaming it "
     "onto that name too, a crash mid-push, then a folder made there: the folder stood here under a numbered name "
     "(D (1)) that never went up",
     {{Op::MakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0},
      {Op::ServiceRenameFolder, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceMakeFolder, 0, 0, 0}}},
    {"seed 4440241: a file replaced by a folder of its name, a crash mid-push, the folder renamed here and the file "
     "renamed there: the rename there was undone",
     {{Op::Write, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 3, 0, 0}, {Op::RenameFolder, 0, 0, 0},
      {Op::ServiceRename, 0, 1, 0}}},
    {"seed 4463942: a file sent, a pull stopped, the file replaced here by a folder of its name, renamed and edited "
     "there, a crash mid-push, then the folder renamed there: the folder's rename was undone, it stood as the file's "
     "conflicted copy",
     {{Op::Write, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRenameFolder, 0, 0, 0}}},
    {"seed 4600730: a file synced, replaced here by a folder of its name, a crash mid-push, the file edited there and "
     "the folder renamed there: the same",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceEdit, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 0, 0}}},
    {"seed 4604672: a folder synced, a file written into it, a crash mid-push, the folder removed here and the clock "
     "stepped back: the folder's deletion, queued at an earlier time, went out before the upload was withdrawn, "
     "found the file there and kept the folder",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::DeleteFolder, 0, 0, 0}, {Op::ClockBack, 0, 0, 0}}},
    {"seed 4668954: a folder synced, replaced here by a file of its name, a crash mid-push, the file sent moved "
     "there into the folder: the move was undone, the file sent again as a conflicted copy at the top and the "
     "folder deleted there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"seed 4872874: a conflicted copy made in a stopped pull, a folder replaced here by a file, the copy edited, "
     "a crash mid-push: the jobs queued in the folder's order, which follows the copy's name and so the second "
     "it was made in, and the crash sent another job than in the run without the stop (under load, now and then)",
     {{Op::ServiceWrite, 204, 939, 992}, {Op::ReplaceFileWithFolder, 0, 464, 0}, {Op::ServiceMoveFolder, 648, 193, 709},
      {Op::LoseMount, 874, 950, 969}, {Op::ServiceMakeFolder, 0, 3, 345}, {Op::EditDuringDownload, 171, 895, 2},
      {Op::Delete, 778, 398, 725}, {Op::StopInPull, 2, 45, 697}, {Op::ReplaceFolderWithFile, 721, 334, 660},
      {Op::Edit, 943, 793, 307}, {Op::ServiceDeleteFolder, 21, 296, 931}, {Op::ClockForward, 320, 322, 679},
      {Op::Crash, 914, 0, 639}, {Op::ServiceRename, 269, 794, 379}}},
    {"seed 5662380: a folder made there, a stop in the pull, replaced here by a file, a crash mid-push, a file "
     "written into the folder there, the file edited here: the service held a file and a folder of one name, the "
     "folder here under another",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Edit, 0, 0, 0}}},
};

// A sequence's start, read right after it: every table of the store, and both trees.
class StartRead : public ModelRun {
 public:
  // Puts the model back to its start and returns the whole store as one text, a line for each
  // table, so that two starts can be compared with a plain string comparison and a mismatch prints
  // what differs. It doesn't only read: whatever the last sequence left is gone after the call.
  std::string store_at_start() {
    // Has to come before the first query, or the text would describe the end of the sequence
    // before. A call to trees() made after this method sees the trees this reset left as well.
    reset();
    std::ostringstream out;
    // Table names come from SQLite's own schema table, so a table added to the store later is
    // compared without a change here. That takes in sqlite_sequence too if a table uses
    // AUTOINCREMENT, so id counters must also be back where they were. The order by name keeps the
    // text independent of the order the tables were created in.
    for (const auto& table : world_.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
      // A table name can't be bound as a query parameter, so it is put into the text, in double
      // quotes so that a name that is also an SQL keyword still works. Every column is taken: a
      // time or an id that differs from one start to the next counts as a difference.
      auto rows = world_.rows("SELECT * FROM \"" + table + "\"");
      // SQL promises no row order without ORDER BY, and the columns differ from table to table, so
      // the rows are sorted here. Equal rows are kept, so their number counts in the comparison
      // too.
      std::sort(rows.begin(), rows.end());
      // Written before the rows, so an empty table still leaves its name in the text and differs
      // from a table that isn't there at all.
      out << table << ":";
      for (const auto& row : rows) out << " [" << row << "]";
      out << "\n";
    }
    return out.str();
  }
  // The trees here and on the service, in that order, as they stand at the call. It neither resets
  // nor syncs, so to read a start it must follow store_at_start().
  std::pair<Tree, Tree> trees() const { return {testing::local_tree(root()), testing::service_tree(drive_)}; }
  // Writes the anchor file straight into the root, outside any step of a sequence, which is how
  // the test below touches it between two runs.
  void rewrite_anchor() { velmora::testing::write_file(root() / kAnchor, "anchor\n"); }
};

// Every sequence starts where the first one did, whatever the one before it left (a crash, a stop in
// a pull, the folder lost and back, changes on both sides); one whose anchor was touched starts afresh.
TEST(ConvergenceModelKept, EachSequenceStartsWhereTheFirstDid) {
  // Chosen to leave as much behind as it can: files and folders from both sides, a crash, a pull
  // stopped partway, the folder lost and back, and a folder's deletion as the last step. A reset
  // that missed one of these would show in the store or in the trees.
  const std::vector<Step> busy{{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0},    {Op::Sync, 0, 0, 0},
                               {Op::ServiceWrite, 0, 1, 0}, {Op::Crash, 1, 0, 0},  {Op::Edit, 0, 0, 0},
                               {Op::StopInPull, 2, 0, 0},   {Op::LoseMount, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}};
  StartRead model;
  // The measure for all that follows, taken before any step has run. It comes from the same model
  // that is run afterwards, so the comparison is between two starts of one model and not between
  // two models. The trees on the next line are read second because this call does the reset they
  // depend on.
  const std::string first = model.store_at_start();
  const auto first_trees = model.trees();
  // An empty string means the sequence passed; otherwise it says what went wrong. This is an
  // ASSERT because the comparisons after it mean something only if the sequence ran all its steps.
  ASSERT_EQ(model.run(busy), "");
  // This call resets the model after the busy sequence, so what is under test is that reset. The
  // trees on the next line again have to be read after it, as they would otherwise show what the
  // sequence left.
  EXPECT_EQ(model.store_at_start(), first);
  EXPECT_EQ(model.trees(), first_trees);
  // A second run from the restored start shows that it can be worked from and doesn't only look
  // the same. It also leaves the model full of changes again for the start with a touched anchor.
  ASSERT_EQ(model.run(busy), "");
  // Must come before the next reset, which is the one that finds the anchor touched. That reset is
  // reached through store_at_start() with its text dropped, so after a fresh start only the trees
  // are held to the first ones and nothing is asked of the store.
  model.rewrite_anchor();
  (void)model.store_at_start();
  EXPECT_EQ(model.trees(), first_trees);
  // Equal trees alone wouldn't show that the fresh start works, so the same steps are run from it
  // once more.
  EXPECT_EQ(model.run(busy), "");
}

// The random sequences stop a pull only where their numbers happen to fall; here the helper goes
// through the steps of a pull one after another. Nothing is looked at after the call, so the
// helper itself has to report a step that settles otherwise.
TEST(ConvergenceModelKept, AStopAtEachStepOfAPullSettlesAsThePullRunToItsEnd) {
  ModelRun model;
  run_stops_at_each_pull_step(model);
}

// A settled sequence, then what a faulty cycle would do: every file written there taken away on both
// sides (the trees still agree), or moved into the Trash here.
class DroppedBehindTheModel : public ModelRun {
 public:
  // Runs the steps to a settled state, takes the service's versions away behind the model's back
  // and returns what check() says of it. Failures in a step, in settling or in finding a file come
  // back the same way. Callers compare the exact text, so such an early failure doesn't pass for
  // the loss a case expects, nor for the empty text of a case that expects none.
  std::string run_then_drop(const std::vector<Step>& steps, bool into_trash) {
    reset();
    std::string failed;
    // The steps are applied one at a time rather than through run(), because the drop has to fall
    // between settling and the check.
    for (const auto& step : steps)
      if (failed = apply(step); !failed.empty()) return failed;
    // Settling comes before the drop so that each file on the service has its counterpart here,
    // which placed_here() below depends on. No step or settling follows the drop, so the model
    // isn't told of it and can only find it in check().
    if (failed = settle(); !failed.empty()) return failed;
    std::error_code ignored;
    // A rename doesn't create the folder it moves into, so the Trash has to exist before the loop.
    // If it is there already the call changes nothing.
    std::filesystem::create_directories(root() / kTrashFolderName, ignored);
    for (const auto& file : service_files()) {
      // Files are picked by their bytes, not by id or name. One made here and then edited there is
      // therefore taken, and so is one moved and renamed there. One made there and then edited
      // here now holds bytes written here, so it is left alone: in that case nothing is dropped
      // and the check has nothing to report.
      if (!service_versions_.contains(file.content)) continue;
      // Finds where the service's file stands in the local folder, or nothing. Asked before
      // remove_file() below, while the drive still holds the file.
      const auto here = placed_here(file);
      // Treated as a failure and not skipped: dropping the file on the service alone would leave
      // the two trees different, and the check could then object for a reason the case isn't
      // about.
      if (!here) return "not placed here: " + file.name;
      if (into_trash)
        std::filesystem::rename(*here, root() / kTrashFolderName / here->filename(), ignored);
      else
        std::filesystem::remove(*here, ignored);
      // Done in both modes, so the file is gone from both trees and comparing them shows nothing.
      // Only the record of what was written there can tell the loss. With into_trash set the bytes
      // are still held here, and the matching case expects no complaint.
      drive_.remove_file(file.id);
    }
    // The result is kept while the layer is stopped, so the layer is stopped whether the check
    // found a loss or not.
    failed = check();
    stop_layer();
    return failed;
  }
};

// Tests the model's own check, in both directions. Some cases drop a version nobody let go and
// expect the check to name it. The rest expect silence, because the version is still in the Trash
// here or was replaced or removed by a user's step on either side.
TEST(ConvergenceModelChecks, AVersionWrittenThereIsLostUnlessAUserLetItGo) {
  // Here what only labels a failure, while failed is the exact text the check must return, its
  // line break included. An empty failed means the check must find nothing to object to.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool into_trash;
    std::string failed;
  };
  // Versions are numbered from 0 across both sides in the order they are written. In the case
  // edited there, Write makes version 0 here and ServiceEdit makes version 1 there; only version 1
  // is the service's, so only version 1 is reported. When ServiceWrite is followed by ServiceEdit,
  // version 0 was replaced by the service itself, so again the text names version 1 alone.
  const Case cases[] = {
      {"made there, dropped", {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}}, false,
       "lost what was written there: version 0\n"},
      {"made there in another case, dropped", {{Op::ServiceWriteOtherCase, 0, 0, 0}}, false,
       "lost what was written there: version 0\n"},
      {"edited there, dropped", {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}, false,
       "lost what was written there: version 1\n"},
      {"moved and renamed there, dropped",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
        {Op::ServiceRename, 0, 1, 0}},
       false, "lost what was written there: version 0\n"},
      {"made there, moved into the Trash here", {{Op::ServiceWrite, 0, 0, 0}}, true, ""},
      {"made there, then edited there: only the edit is held", {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}},
       false, "lost what was written there: version 1\n"},
      {"made there, then written over here", {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}},
       false, ""},
      {"made there, then deleted here", {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}},
       false, ""},
      {"made there in a folder, then the folder deleted there",
       {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}}, false, ""},
  };
  for (const auto& c : cases) {
    // A new model for each case, since run_then_drop() changes files behind the model's back and
    // none of that may reach the next case. It also keeps the version numbers in the expected
    // texts counting from 0.
    DroppedBehindTheModel model;
    EXPECT_EQ(model.run_then_drop(c.steps, c.into_trash), c.failed) << c.what;
  }
}

// A settled sequence, then what a faulty cycle would do on both sides (the trees still agree): what
// the user removed here put back, or the service's own rename or move put back.
class UndoneBehindTheModel : public ModelRun {
 public:
  // Picks which block of run_then() acts after settling. None changes nothing, for cases where the
  // sequence alone must pass the check: there the other side's change rightly brings something
  // back, or the user's later step wins.
  enum class Fault { None, RemovedFileBack, RemovedFolderBack, MoveThereUndone };
  // Same course as run_then_drop(): apply the steps, settle, tamper, check. Every block makes the
  // same change in the local folder and on the drive, so the trees go on agreeing and only the
  // model's record of removals and moves can give the change away.
  std::string run_then(const std::vector<Step>& steps, Fault fault) {
    reset();
    std::string failed;
    for (const auto& step : steps)
      if (failed = apply(step); !failed.empty()) return failed;
    // The removal or move must have reached both sides before it is undone. Tampering earlier
    // would leave the next cycle to sort it out, and the check would judge that cycle instead of
    // the change made here.
    if (failed = settle(); !failed.empty()) return failed;
    std::error_code ignored;
    // The bytes come back under a new name and a new id, so the check can only know them by their
    // content. Name and id are fixed, so this block suits sequences that remove a single version,
    // as the cases using it do: a second version would be written over the first.
    if (fault == Fault::RemovedFileBack)
      for (const auto& bytes : removed_versions_) {
        velmora::testing::write_file(root() / "back.txt", bytes);
        drive_.add_file({"file-back", "back.txt", std::nullopt, bytes});
      }
    // Goes by the record of folders removed here and puts each back under the id it had, since a
    // folder has no bytes to be known by. It comes back empty.
    if (fault == Fault::RemovedFolderBack)
      for (const auto& [id, removed] : removed_folders_) {
        std::filesystem::create_directories(root() / removed.path, ignored);
        // The recorded path ends in a slash, which the drive's folder name must not have, so the
        // last character is cut: D/ becomes D. The parent is left empty, which puts the folder at
        // the top, so the block fits folders that were removed from the top.
        drive_.add_folder({id, removed.path.substr(0, removed.path.size() - 1), std::nullopt});
      }
    // Each item the service renamed or moved is stood at the top as back or back.txt, which is
    // neither its old name nor its new one. The check therefore has to hold the item to the place
    // the service gave it, not merely notice a return to the old place.
    if (fault == Fault::MoveThereUndone)
      for (const auto& [id, moved] : moved_there_) {
        if (moved.folder) {
          // Read before the folder is removed from the drive, because its present name there is
          // also how it is found here. The local path is the root plus that name, so the folder
          // has to stand at the top, as in the case that uses this.
          auto folder = drive_.folder(id);
          if (!folder) return "gone before it was put back";
          std::filesystem::rename(root() / folder->name, root() / "back", ignored);
          // The drive is changed by taking the folder out and adding it again under the same id.
          // The id must stay, as the record of moves is keyed by it: under a new one the folder
          // would look deleted and another one made.
          drive_.remove_folder(id);
          drive_.add_folder({id, "back", std::nullopt});
          continue;
        }
        auto file = drive_.file(id);
        // Joins two failures in one value: the file gone from the drive, or there but without a
        // counterpart here. Either way there is nothing to put back, and the text returned matches
        // none of the expected ones.
        const auto here = file ? placed_here(*file) : std::nullopt;
        if (!here) return "gone before it was put back";
        std::filesystem::rename(*here, root() / "back.txt", ignored);
        drive_.remove_file(id);
        // Id and bytes stay and only the name and the parent change, so no version is lost and the
        // check has just the undone move to report.
        drive_.add_file({id, "back.txt", std::nullopt, file->content});
      }
    // Runs only once both sides have been changed. In between, the trees would differ and the
    // check could stop at that.
    failed = check();
    stop_layer();
    return failed;
  }
};

// Where a case undoes a user's step and expects a complaint, others show when the check must stay
// silent: nothing was tampered with, the other side changed the item meanwhile, or a later step
// here overrode the service's.
TEST(ConvergenceModelChecks, ARemovalHereAndAMoveThereStandUnlessTheOtherSideChangedThem) {
  using Fault = UndoneBehindTheModel::Fault;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Fault fault;
    std::string failed;
  };
  // For the file moved there, a.txt went from the top into folder-model-1, and the tampering
  // stands it at the top as back.txt; the expected text names both places. With the file renamed
  // on both sides the same tampering is asked for, yet the text is empty: the user's own rename
  // here took over, so the service's name no longer has to stand. For the folder, D was renamed E
  // there, so E is the name it is held to.
  const Case cases[] = {
      {"a file deleted here, put back", {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}},
       Fault::RemovedFileBack, "removed here, yet back: back.txt = version 0"},
      {"a file deleted here", {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}}, Fault::None, ""},
      {"a file in a folder removed here, put back",
       {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}},
       Fault::RemovedFileBack, "removed here, yet back: back.txt = version 0"},
      {"a file deleted here and edited there: the edit comes back",
       {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}, Fault::None, ""},
      {"a folder of the service removed here, made again there",
       {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}}, Fault::RemovedFolderBack,
       "removed here, yet back there: D/"},
      {"a folder of the service removed here while a file was written in it there: it comes back",
       {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}},
       Fault::None, ""},
      {"a file moved there, put back",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0}},
       Fault::MoveThereUndone, "renamed or moved there, yet undone: a.txt in folder-model-1 = version 0 stands as back.txt in the top"},
      {"a file moved there",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0}},
       Fault::None, ""},
      {"a file renamed there and here: the rename here wins",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0}, {Op::Rename, 0, 2, 0}},
       Fault::MoveThereUndone, ""},
      {"seed 330: a folder of the service replaced here by a file, then by a folder again before a sync: the new folder "
       "stands for it",
       {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0},
        {Op::ReplaceFileWithFolder, 0, 0, 0}},
       Fault::None, ""},
      {"seed 1776024: a file edited and renamed there, renamed here while it still showed the version before the "
       "edit: the rename here wins",
       {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0},
        {Op::ServiceRename, 0, 0, 0}, {Op::Rename, 0, 1, 0}},
       Fault::None, ""},
      {"a folder renamed there, put back",
       {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0}},
       Fault::MoveThereUndone, "renamed or moved there, yet undone: folder E stands as back in the top"},
  };
  for (const auto& c : cases) {
    // New for each case for the same reason as above: files put back behind the model must not be
    // there when the next case starts.
    UndoneBehindTheModel model;
    EXPECT_EQ(model.run_then(c.steps, c.fault), c.failed) << c.what;
  }
}

// Open faults the long run found on the last code, shrunk, kept until they are mended.
const std::vector<Kept> kOpen = {
};

// The DISABLED_ prefix makes GoogleTest compile the test but skip it unless it is run with
// --gtest_also_run_disabled_tests, so an open fault doesn't turn the suite red. With kOpen empty
// it runs no sequence. Its entries have the same type as those of kKept, so one can go from list
// to list as it stands.
TEST(ConvergenceModelKept, DISABLED_OpenFaultsConverge) {
  ModelRun model;
  run_kept(model, kOpen);
}

// Both lists go through one model, one sequence after the other, so an entry must not count on
// anything an earlier one left behind. The second list comes in with the model's header.
TEST(ConvergenceModelKept, EachSequenceConverges) {
  ModelRun model;
  run_kept(model, kKept);
  run_kept(model, kKeptOnBothLayers);
}

// The clock stands still in the run whose pulls run to their end, and moves a second at each reading in
// the run with stops: there the conflicted copies one cycle makes of a name take a second each, where
// the other run numbers them within one second. A step after them picks the same copy in both runs.
class CopiesMadeInOtherSeconds : public ModelRun {
 public:
  // Whether the last run (the one with pulls run to their end) numbered a copy within its second.
  bool numbered_copy_here() const {
    // The pattern asks for a closing parenthesis before the number, so it finds a copy whose name
    // already ends in a parenthesis and was then numbered, such as x (y) (2).txt. A plain x
    // (2).txt doesn't match, and neither does a name without an extension, as the dot is part of
    // the pattern.
    for (const auto& [path, bytes] : testing::local_tree(root()))
      if (path.find(") (2).") != std::string::npos) return true;
    return false;
  }

 private:
  // A clock with two ways of running, chosen at each reading by a flag it doesn't own. While the
  // flag is false every reading gives start; while it is true the readings give start, start + 1
  // s, start + 2 s and so on. The count isn't set back between runs, so no second comes twice
  // while it ticks.
  struct TickingClock : Clock {
    explicit TickingClock(const bool& ticking) : ticking(ticking) {}
    // The count goes up only when the ticking branch is taken, so readings while the clock stands
    // still use up no seconds. The method is const, which is why the counter is mutable, and the
    // counter is atomic so that two threads reading at once still get different seconds.
    std::chrono::system_clock::time_point now() const override {
      return start + std::chrono::seconds(ticking ? readings++ : 0);
    }
    // A reference and not a copy: the model turns the flag over between its runs, and the clock
    // has to follow without being told. The flag must therefore outlive the clock.
    const bool& ticking;
    // Cut to a whole second and read from the system clock once, when the model is made. All
    // readings are then whole seconds apart, and the still clock stays at one and the same second
    // through the run.
    const std::chrono::system_clock::time_point start =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    mutable std::atomic<int64_t> readings{0};
  };
  // The order of these two members matters. The flag belongs to the base class, which is built
  // first, so it exists when the clock takes its reference. The clock comes before the ScopedTime
  // that holds its address, and since members are destroyed in reverse order, the ScopedTime goes
  // before the clock it points to.
  TickingClock ticking_clock_{stops_pulls_};
  ScopedTime ticking_{&ticking_clock_};
};

TEST(ConvergenceModelKept, AStepAfterAStopPicksTheConflictedCopyThePullRunToItsEndMade) {
  CopiesMadeInOtherSeconds model;
  // The file written on both sides under one name gives one conflicted copy, and the write during
  // the download gives another. The pull is then stopped, and the closing Edit has 1 as its first
  // number so that it picks among several files, where a different order of the copies' names
  // would show.
  const std::vector<Step> steps{{Op::ServiceWrite, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::EditDuringDownload, 0, 0, 0},
                                {Op::StopInPull, 0, 0, 0}, {Op::Edit, 1, 0, 0}};
  EXPECT_EQ(model.run(steps), "");
  // Guards the test itself: if the stop never took effect, both runs would be alike and the empty
  // result above would prove nothing.
  EXPECT_EQ(model.pulls_stopped(), 1);
  // The other half of that guard. The still clock must really have given two copies the same
  // second, so that one was numbered; only then did the two runs name their copies differently.
  EXPECT_TRUE(model.numbered_copy_here()) << "the copies never shared a second";
}

// Range leaves out its end, so the shards are 0 to 7. The lambda names each by its index, which
// gives names such as ConvergenceModel/Shard.RandomSequencesConverge/3 to filter on when a single
// shard is wanted.
INSTANTIATE_TEST_SUITE_P(ConvergenceModel, Shard, ::testing::Range<uint64_t>(0, kShards),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace velmora::core::model
