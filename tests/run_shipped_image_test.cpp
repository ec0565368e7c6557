// Outputs kept in memory by a file capture, and the result files a cluster
// client writes back: paths checked before anything is written.
#include "common/file_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <od_pred/host/shipped_image.h>
#include "outputs/output_files.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::temp_folder;

// A rewritten file keeps the place of its first write: images_pred/a.jpg stays at index 0 with the
// bytes A2, and data_pred/a.csv follows at index 1.
TEST(FileCapture, KeepsTheFilesBelowItsRootInMemoryAndWritesNone) {
  temp_folder tmp;
  const fs::path root = tmp.path() / "result";
  std::vector<captured_file> files;
  {
    file_capture capture(root.string() + "/");
    ensure_folder_in(root, root / "images_pred");
    write_file_replacing(root / "images_pred" / "a.jpg", "A", "image");
    write_file_replacing(root / "data_pred" / "a.csv", "1", "data file");
    write_file_replacing(root / "images_pred" / "a.jpg", "A2", "image");  // replaces
    files = capture.release();
    EXPECT_TRUE(capture.release().empty());
  }
  EXPECT_FALSE(fs::exists(root));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "images_pred/a.jpg");
  EXPECT_EQ(files[0].bytes, "A2");
  EXPECT_EQ(files[1].path, "data_pred/a.csv");
}

TEST(FileCapture, FilesOutsideItsRootAndOtherThreadsWriteAsBefore) {
  temp_folder tmp;
  fs::create_directories(tmp.path() / "result");
  file_capture capture(tmp.path() / "result");
  write_file_replacing(tmp.path() / "beside.txt", "x", "file");
  // The path begins with the root's own text but .. leads out of it, so comparing plain text
  // prefixes would wrongly capture this file.
  write_file_replacing(tmp.path() / "result" / ".." / "up.txt", "y", "file");
  // The capture was opened on the test's thread and does not reach this one, although the path
  // lies below its root.
  std::thread other([&] { write_file_replacing(tmp.path() / "result" / "t.txt", "z", "file"); });
  other.join();
  EXPECT_TRUE(capture.release().empty());
  EXPECT_EQ(read_all(tmp.path() / "beside.txt"), "x");
  EXPECT_EQ(read_all(tmp.path() / "up.txt"), "y");
  EXPECT_EQ(read_all(tmp.path() / "result" / "t.txt"), "z");
}

TEST(FileCapture, AnInnerCaptureEndsAndTheOuterOneTakesFilesAgain) {
  file_capture outer("/no/such/root");
  {
    file_capture inner("/no/such/root");
    write_file_replacing("/no/such/root/a", "1", "file");
    EXPECT_EQ(inner.release().size(), 1u);
  }
  // The end of the inner scope has to make the outer capture active again. File b then lands in
  // it, while a went to the inner one alone, hence a count of one.
  EXPECT_EQ(file_capture::active(), &outer);
  write_file_replacing("/no/such/root/b", "2", "file");
  EXPECT_EQ(outer.release().size(), 1u);
}

TEST(ResultFiles, AreWrittenBelowTheResultFolder) {
  temp_folder tmp;
  write_result_files((tmp.path() / "out").string(),
                     {{"images_pred/a.jpg", "A"}, {"dataset_pred/Annotations/a.xml", "<x/>"}});
  EXPECT_EQ(read_all(tmp.path() / "out/images_pred/a.jpg"), "A");
  EXPECT_EQ(read_all(tmp.path() / "out/dataset_pred/Annotations/a.xml"), "<x/>");
}

TEST(ResultFiles, ABadPathWritesNothing) {
  temp_folder tmp;
  // The NUL case passes its length, 3, since a string built from the literal alone would end after
  // a.
  for (const std::string& bad : std::vector<std::string>{"../a", "/abs", "a//b", "a/./b", "",
                                                       std::string("a\0b", 3)}) {
    EXPECT_TRUE(result_path_problem(bad).has_value()) << bad;
    // The good entry stands first, so a writer that checked each path just before writing it would
    // leave out/good behind.
    EXPECT_THROW(write_result_files((tmp.path() / "out").string(), {{"good", "1"}, {bad, "2"}}),
                 std::invalid_argument)
        << bad;
    EXPECT_FALSE(fs::exists(tmp.path() / "out")) << bad;
  }
  // Dots are refused only as whole components, so ..d is an ordinary name.
  EXPECT_FALSE(result_path_problem("a/b.c/..d").has_value());
}

}  // namespace
}  // namespace odp
