// The locks of a run's result folder and export files: a second holder is
// refused naming the file, a lock is free again once released, the lock
// file of an export goes with its lock, and a planted link is not followed.
#include "run/run_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

// Both holders live in one process here, so the refusal has to work between two run_locks objects
// and not just between separate programs.
TEST(RunLocks, ResultFolderHasOneHolderAtATime) {
  temp_folder tmp;
  const fs::path dir = tmp.path() / "r";
  fs::create_directories(dir);
  {
    // This inner scope is what frees the lock: no release call is made, so the end of first's life
    // has to give the folder back before the holder named again asks for it.
    run_locks first;
    first.lock_result_folder(dir);
    run_locks second;
    EXPECT_THAT([&] { second.lock_result_folder(dir); },
                ThrowsMessage<std::runtime_error>(
                    "result folder '" + dir.string() +
                    "' is in use: another run is writing into it (it holds the folder's lock)"));
  }
  run_locks again;
  EXPECT_NO_THROW(again.lock_result_folder(dir));
  // The holder named again still has the lock at this point, so the folder is checked while
  // locked.
  EXPECT_TRUE(fs::is_empty(dir)) << "the folder's lock adds no file";
}

TEST(RunLocks, ResultFolderThatIsALinkIsRefused) {
  temp_folder tmp;
  fs::create_directories(tmp.path() / "victim");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "r");
  run_locks locks;
  EXPECT_THAT([&] { locks.lock_result_folder(tmp.path() / "r"); },
              ThrowsMessage<std::runtime_error>(HasSubstr("' is a symbolic link: a run writes")));
}

TEST(RunLocks, ExportFileHasOneHolderAtATimeAndItsLockFileGoesWithIt) {
  temp_folder tmp;
  // The folder "new" is never created by the test, so lock_export has to make the missing parent
  // before it can put the lock file there.
  const export_target coco{"--coco", tmp.path() / "new" / "coco.json"};
  const fs::path lock = export_lock_file(coco.file);
  EXPECT_EQ(lock, tmp.path() / "new" / "coco.json.lock");
  {
    run_locks first;
    first.lock_export(coco);
    EXPECT_TRUE(fs::is_regular_file(lock));
    run_locks second;
    // The same file is asked for under another option. The clash goes by file, while the message
    // names the option of the holder being refused.
    EXPECT_THAT([&] { second.lock_export({"--coco_results", coco.file}); },
                ThrowsMessage<std::runtime_error>(
                    "argument --coco_results: '" + coco.file.string() +
                    "' is in use: another run is writing it (it holds the lock file '" +
                    lock.string() + "')"));
  }
  // symlink_status looks at the entry itself, so even a dangling link left under that name would
  // fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  run_locks again;
  EXPECT_NO_THROW(again.lock_export(coco));
}

TEST(RunLocks, LockFileFoundThereIsUsedAndKept) {
  temp_folder tmp;
  const export_target coco{"--coco", tmp.path() / "coco.json"};
  // The file exists but nobody holds it. Its presence alone must not count as a lock, or a killed
  // run would block later ones.
  write_text(export_lock_file(coco.file), "left by a killed run");
  {
    run_locks first;
    first.lock_export(coco);
    run_locks second;
    EXPECT_THROW(second.lock_export(coco), std::runtime_error);
  }
  // The old text survives both the successful lock and the refused one, so an existing file is
  // neither rewritten nor removed on release.
  EXPECT_EQ(read_all(export_lock_file(coco.file)), "left by a killed run");
}

TEST(RunLocks, LinkPlantedAsTheLockFileIsReplacedNotFollowed) {
  temp_folder tmp;
  const export_target coco{"--coco", tmp.path() / "coco.json"};
  write_text(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", export_lock_file(coco.file));
  {
    run_locks locks;
    locks.lock_export(coco);
    EXPECT_FALSE(fs::is_symlink(export_lock_file(coco.file)));
  }
  // Unchanged text in the link's target shows that locking did not write through the link.
  EXPECT_EQ(read_all(tmp.path() / "victim"), "keep");
}

}  // namespace
}  // namespace odp
