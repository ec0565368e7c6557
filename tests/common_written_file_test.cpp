// Files written through short per-process temporary names, never through a
// planted link; stale temporaries of dead processes.
#include "common/written_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "outputs/output_files.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

TEST(TemporaryFileName, ShortUniqueAndReadBackAsItsOwner) {
  const std::string a = temporary_file_name(), b = temporary_file_name();
  EXPECT_NE(a, b);
  EXPECT_LT(a.size(), 40u);
  EXPECT_EQ(temporary_file_owner(a), ::getpid());
  // Each name departs from the pattern ".odp-<pid>-<number>.tmp" in some way, such as a missing
  // number, a letter among the digits, a pid of 0 or extra text at the end. Owner 0 means the name
  // is not one of these temporaries.
  for (const char* other : {".odp-.tmp", ".odp-12.tmp", ".odp-12-.tmp", ".odp-x-1.tmp",
                            ".odp-0-1.tmp", ".odp-12-1x.tmp", "odp-12-1.tmp", ".odp-12-1.tmpx",
                            ".a.jpg.12.1.tmp"})
    EXPECT_EQ(temporary_file_owner(other), 0) << other;
  EXPECT_EQ(temporary_file_owner(".odp-4242-7.tmp"), 4242);
}

TEST(WrittenFile, LongNamesHaveShortTemporariesAndTooLongOnesAreTheirOwnError) {
  temp_folder tmp;
  // 251 + 4 = 255 bytes, the usual limit for one file name on Linux. A temporary named after its
  // target with anything added would not fit, so its name must not depend on the target's length.
  const fs::path fits = tmp.path() / (std::string(251, 'x') + ".jpg");
  write_file_replacing(fits, "bytes", "image");
  EXPECT_EQ(read_all(fits), "bytes");
  // One byte more, 256, must give the dedicated error type, so that callers can tell it from other
  // write failures.
  const fs::path too_long = tmp.path() / (std::string(252, 'y') + ".jpg");
  EXPECT_THROW(write_file_replacing(too_long, "bytes", "image"), file_name_too_long);
  // Counting every regular file finds a leftover under whatever name; the one expected is the file
  // written first.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "a temporary of the refused name stayed";
}

TEST(WrittenFile, ReplacingALinkLeavesItsTargetAlone) {
  temp_folder tmp;
  write_text(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "out.txt");
  written_file f = written_file::replacing(tmp.path() / "out.txt", "report file");
  f.write("new\n");
  // Asked before close(), so the name must already lead to the new file while it is still being
  // written.
  EXPECT_TRUE(f.in_place());
  f.close();
  EXPECT_EQ(read_all(tmp.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "out.txt"));
  EXPECT_EQ(read_all(tmp.path() / "out.txt"), "new\n");
}

TEST(WrittenFile, NotInPlaceOnceItsNameIsGoneOrTaken) {
  temp_folder tmp;
  written_file f = written_file::replacing(tmp.path() / "a.csv", "report file");
  // On POSIX an open file outlives its name and writes to it still succeed, so the loss shows only
  // when the name is looked up again.
  fs::remove(tmp.path() / "a.csv");
  EXPECT_FALSE(f.in_place());
  // Here the name exists again but leads to a different file, so a check for existence alone would
  // wrongly pass.
  written_file g = written_file::replacing(tmp.path() / "b.csv", "report file");
  fs::rename(tmp.path() / "b.csv", tmp.path() / "c.csv");
  write_text(tmp.path() / "b.csv", "other");
  EXPECT_FALSE(g.in_place());
}

TEST(RemoveStaleTemporaries, OnlyThoseOfProcessesThatNoLongerExist) {
  temp_folder tmp;
  // Carries the pid of this running test, so it must survive although this process did not get the
  // name from temporary_file_name().
  const std::string mine = ".odp-" + std::to_string(::getpid()) + "-3.tmp";
  // 999999999 lies above the highest pid Linux can give out, so no process can own that file. Pid
  // 1 often belongs to another user, and being refused permission to signal it must still count as
  // alive.
  for (const std::string& name : {std::string(".odp-999999999-0.tmp"), mine,
                                 std::string(".odp-1-0.tmp"), std::string("keep.tmp")})
    write_text(tmp.path() / name, "x");
  EXPECT_EQ(remove_stale_temporaries(tmp.path()), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / ".odp-999999999-0.tmp"));
  EXPECT_TRUE(fs::exists(tmp.path() / mine));
  EXPECT_TRUE(fs::exists(tmp.path() / ".odp-1-0.tmp"));  // pid 1 is alive
  EXPECT_TRUE(fs::exists(tmp.path() / "keep.tmp"));
}

}  // namespace
}  // namespace odp

namespace odp {
namespace {

TEST(EnsureFolderIn, ALinkInPlaceOfARunFolderIsReplacedNotFollowed) {
  testing_support::temp_folder tmp, outside;
  const fs::path result = tmp.path() / "cam01";
  fs::create_directories(result);
  fs::create_symlink(outside.path(), result / "dataset_pred");
  // Following the link would create Annotations inside `outside`; the check that `outside` is
  // still empty shows that it was replaced first.
  ensure_folder_in(result, result / "dataset_pred" / "Annotations");
  EXPECT_FALSE(fs::is_symlink(result / "dataset_pred"));
  EXPECT_TRUE(fs::is_directory(result / "dataset_pred" / "Annotations"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Unlike a link, a plain file in the way is not replaced: it is an error met at run time.
  testing_support::write_text(result / "plain", "x");
  EXPECT_THROW(ensure_folder_in(result, result / "plain" / "sub"), std::runtime_error);
  // A folder that does not lie below the result folder is a mistake of the caller, hence the other
  // exception type.
  EXPECT_THROW(ensure_folder_in(result, tmp.path() / "elsewhere"), std::logic_error);
}

}  // namespace
}  // namespace odp
