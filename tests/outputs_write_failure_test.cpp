// Output files that cannot be written: the error names the file and the
// reason, and no partial file is left under the final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "outputs/output_files.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::file_size_limit;
using testing_support::write_text;

// Provokes real write failures with a file size limit, a folder in the way or a missing folder,
// and checks the exact message and what is left on disk. error_of turns the exception into text,
// and the folder listing made here exposes temporary files as well as partial ones. A size limit
// lives in an inner block, so it is lifted before the results are checked.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Returns a marker text when nothing is thrown, so a write that wrongly succeeds fails the
// comparison of messages. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(WriteFileReplacing, WritesTheWholeContentAndReplacesAnOldFile) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "a.csv";
  // The old text is longer than the new one, so writing over it without cutting it off would leave
  // a visible tail.
  write_text(f, "old content that is longer");
  write_file_replacing(f, "new", "data file");
  EXPECT_EQ(read_all(f), "new");
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("a.csv"));
}

TEST(WriteFileReplacing, FailedWriteNamesFileAndReasonAndKeepsTheOldFileWhole) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "a.jpg";
  write_text(f, "old");
  const std::string big(64 * 1024, 'x');
  std::string msg;
  {
    // The limit needs a name: an unnamed temporary would end with this statement, before the
    // write. 65536 bytes against 4096 make the write fail.
    const file_size_limit limit(4096);
    msg = error_of([&] { write_file_replacing(f, big, "image"); });
  }
  EXPECT_EQ(msg, "cannot write image '" + f.string() + "': File too large");
  EXPECT_EQ(read_all(f), "old") << "no partial file under the final name";
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("a.jpg")) << "temporary file left";
}

TEST(WriteFileReplacing, FolderInPlaceOfTheFileIsNamed) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "x.xml";
  // The folder must survive the failed attempt, and the listing below shows that it is still the
  // only entry.
  fs::create_directory(f);
  EXPECT_EQ(error_of([&] { write_file_replacing(f, "<a/>", "annotation file"); }),
            "cannot write annotation file '" + f.string() + "': Is a directory");
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("x.xml"));
}

TEST(WriteFileReplacing, MissingFolderIsNamed) {
  temp_folder tmp;
  // The parent folder is not created on demand; its absence is reported as the reason.
  const fs::path f = tmp.path() / "none" / "x.csv";
  EXPECT_EQ(error_of([&] { write_file_replacing(f, "x", "data file"); }),
            "cannot write data file '" + f.string() + "': No such file or directory");
}

TEST(WriteFileReplacing, LinkInPlaceOfTheFileIsReplacedNotWrittenThrough) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "x.jpg";
  // Every write to /dev/full fails for lack of space, so writing through the link would raise an
  // error. Success shows that the link itself was replaced by a regular file.
  fs::create_symlink("/dev/full", f);
  write_jpeg(f, cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(50)), 50);
  EXPECT_FALSE(fs::is_symlink(f));
  // cv::Mat takes rows then columns, cv::Size width then height, so 4 x 6 reads back as (6, 4).
  EXPECT_EQ(cv::imread(f.string()).size(), cv::Size(6, 4));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(WriteJpeg, FailedWriteOfTheEncodedImageNamesTheFile) {
  temp_folder tmp;
  const fs::path f = tmp.path() / "x.jpg";
  cv::Mat noise(200, 200, CV_8UC3);
  cv::randu(noise, 0, 255);  // encodes to far more than the limit
  std::string msg;
  {
    const file_size_limit limit(1024);
    msg = error_of([&] { write_jpeg(f, noise, 50); });
  }
  EXPECT_EQ(msg, "cannot write image '" + f.string() + "': File too large");
  // There was no old file here, so nothing may stand under the final name, and the next check
  // rules out a leftover temporary file too.
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace odp
