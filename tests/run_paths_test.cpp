// Result folder and image listing of the folder run.
#include <od_pred/image_listing.h>
#include "outputs/save_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "case_name.h"
#include <od_pred/od_pred.h>
#include <od_pred/options.h>
#include "fixed_config.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing_support::fixed_config;
using testing_support::temp_folder;
using testing_support::touch;

// The path tests need a detector but no detections, so a single class without confidences or
// colours is enough.
std::shared_ptr<fixed_config> one_class_config() {
  return std::make_shared<fixed_config>(class_index_map{{"circle", 1}});
}

// ---- split_path

struct split_case {
  std::string what, path, head, tail;
};
// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.what; }

class SplitPath : public ::testing::TestWithParam<split_case> {};

// The tail is what follows the last separator. The head then drops its trailing separators, so
// "a//b" gives "a" and "b", but a head made of nothing else is kept whole: "//a" gives "//" and
// "a".
TEST_P(SplitPath, HeadLosesTrailingSeparatorsUnlessOnlySeparators) {
  const auto& c = GetParam();
  EXPECT_EQ(split_path(c.path), std::make_pair(c.head, c.tail));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPath,
    ::testing::Values(split_case{"two components", "a/b", "a", "b"},
                      split_case{"trailing separator", "a/b/", "a/b", ""},
                      split_case{"doubled separator inside", "a//b", "a", "b"},
                      split_case{"below root", "/a", "/", "a"},
                      split_case{"root", "/", "/", ""},
                      split_case{"double root", "//a", "//", "a"},
                      split_case{"bare name", "cam01", "", "cam01"},
                      split_case{"empty", "", "", ""}),
    testing_support::case_name{});

// ---- the result folder's path

struct save_dir_case {
  std::string what;
  // nullopt stands for an option that was not given, which is a different case from an empty text.
  std::optional<std::string> pred_dir, img_dir;
  std::string expected;
};
void PrintTo(const save_dir_case& c, std::ostream* os) { *os << c.what; }

class PredSaveDirPath : public ::testing::TestWithParam<save_dir_case> {};

TEST_P(PredSaveDirPath, JoinsTheImageFoldersLastComponent) {
  const auto& c = GetParam();
  EXPECT_EQ(pred_save_dir_path(c.pred_dir, c.img_dir), c.expected);
}

// The root and a missing image folder differ: "/" still joins an empty last component, giving
// "/out/" with its separator, while nullopt joins nothing and gives "/out". For folders that do
// not exist, dots are resolved from the text alone, so "/data/cam01/x/.." drops x and ends in
// cam01.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredSaveDirPath,
    ::testing::Values(
        save_dir_case{"absolute folder", "/out", "/data/cam01", "/out/cam01"},
        save_dir_case{"trailing separator", "/out", "/data/cam01/", "/out/cam01"},
        save_dir_case{"several trailing separators", "/out", "/data/cam01///", "/out/cam01"},
        save_dir_case{"bare name", "out", "cam01", "out/cam01"},
        save_dir_case{"relative folder", "out", "data/cam01", "out/cam01"},
        save_dir_case{"pred_dir with trailing separator", "out/", "cam01", "out/cam01"},
        save_dir_case{"root has no last component", "/out", "/", "/out/"},
        save_dir_case{"no image folder", "/out", std::nullopt, "/out"},
        // "." and ".." stand for a folder whose own name is taken.
        save_dir_case{"dot dot of a missing folder", "/out", "/data/cam01/x/..", "/out/cam01"},
        save_dir_case{"dot of a missing folder", "/out", "/data/cam01/.", "/out/cam01"},
        save_dir_case{"dot dot with trailing separator", "/out", "/data/cam01/x/../", "/out/cam01"},
        save_dir_case{"dot dot up to the root", "/out", "/data/..", "/out/"}),
    testing_support::case_name{});

// Relative dots carry no name of their own, so the answer depends on the working folder. The test
// moves into cam01/sub, where ".." has to become cam01 and "." has to become sub.
TEST(PredSaveDirPathDots, RelativeDotsTakeTheNameOfTheRealFolder) {
  temp_folder tmp;
  const fs::path cam = tmp.path() / "cam01";
  fs::create_directories(cam / "sub");
  const fs::path old = fs::current_path();
  fs::current_path(cam / "sub");
  const std::string up = pred_save_dir_path(std::string("out"), std::string(".."));
  const std::string here = pred_save_dir_path(std::string("out"), std::string("."));
  // From cam01/sub this goes up to cam01, down into sub and up again, so the name is cam01 and not
  // the sub written in the path.
  const std::string sub_up = pred_save_dir_path(std::string("out"), std::string("../sub/.."));
  // The working folder belongs to the whole process, so it is put back before the results are
  // compared and before tmp goes away.
  fs::current_path(old);
  EXPECT_EQ(up, "out/cam01");
  EXPECT_EQ(here, "out/sub");
  EXPECT_EQ(sub_up, "out/cam01");
}

TEST(PredSaveDirPathErrors, UnsetPredDirNamesTheOption) {
  // The error must not depend on the other option, so it is tried with and without an image
  // folder.
  for (const auto& img_dir : {std::optional<std::string>("cam01"), std::optional<std::string>()}) {
    try {
      pred_save_dir_path(std::nullopt, img_dir);
      // ADD_FAILURE records the failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "no error without pred_dir";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("pred_dir"));
    }
  }
}

// ---- get_pred_save_dir on disk

class GetPredSaveDir : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees folders left by another.
  temp_folder tmp;
};

TEST_F(GetPredSaveDir, CreatesMissingParentsAndLeavesAnExistingFolderAlone) {
  const fs::path pred = tmp.path() / "deep" / "er";
  // The image folder need not exist: its last component, cam01, is all that goes into the result
  // path, and the trailing separator is dropped.
  od_pred d(one_class_config(),
            std::vector<std::string>{"--pred_dir", pred.string(), "--img_dir", "/data/cam01/"});
  const std::string dir = d.get_pred_save_dir();
  EXPECT_EQ(dir, (pred / "cam01").string());
  // An ASSERT stops the test here, because the next step puts a file into this folder.
  ASSERT_TRUE(fs::is_directory(dir));

  // The marker file would be lost if the second call emptied or recreated the folder.
  touch(fs::path(dir) / "earlier.txt");
  EXPECT_EQ(d.get_pred_save_dir(), dir);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "earlier.txt"));
}

TEST_F(GetPredSaveDir, FolderThatCannotBeCreatedNamesItsPath) {
  // A plain file in the place of a parent folder makes creation fail whatever rights the user has,
  // which removing write permission would not do for root.
  touch(tmp.path() / "plain_file");
  const fs::path pred = tmp.path() / "plain_file" / "sub";
  od_pred d(one_class_config(),
            std::vector<std::string>{"--pred_dir", pred.string(), "--img_dir", "cam01"});
  try {
    d.get_pred_save_dir();
    ADD_FAILURE() << "a folder below a plain file was created";
  } catch (const std::runtime_error& e) {
    // The message has to hold the full result path including cam01, not just the parent at which
    // creation failed.
    EXPECT_THAT(e.what(), HasSubstr((pred / "cam01").string()));
    EXPECT_THAT(e.what(), HasSubstr("cannot be created"));
  }
}

TEST_F(GetPredSaveDir, UnsetPredDirNamesTheOptionAndCreatesNothing) {
  od_pred d(one_class_config(), std::vector<std::string>{"--img_dir", "cam01"});
  // An unset option is an invalid_argument, while a folder that cannot be made is a runtime_error,
  // so callers can tell the two apart.
  EXPECT_THAT([&] { d.get_pred_save_dir(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("pred_dir")));
}

// ---- listing

TEST(IsJpgName, OnlyTheExactLowerCaseSuffix) {
  for (const char* kept : {"a.jpg", ".jpg", "x.JPG.jpg"}) EXPECT_TRUE(is_jpg_name(kept)) << kept;
  // "f_jpg" and "jpg" lack the dot, and "e.jpg.bak" has the suffix in the middle, so a looser
  // search for the letters would wrongly keep them.
  for (const char* left : {"b.JPG", "c.jpeg", "d.Jpg", "e.jpg.bak", "jpg", "", "f_jpg"})
    EXPECT_FALSE(is_jpg_name(left)) << left;
}

TEST(ListJpgNames, KeepsOnlyJpgEntriesFoldersIncluded) {
  temp_folder tmp;
  for (const char* f : {"a.jpg", "b.JPG", "c.jpeg", "notes.txt", "z.jpg"}) touch(tmp.path() / f);
  fs::create_directory(tmp.path() / "folder.jpg");  // no regular-file test
  fs::create_directory(tmp.path() / "sub");
  touch(tmp.path() / "sub" / "inner.jpg");  // not looked into

  auto names = list_jpg_names(tmp.path().string());
  // The file system lists entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "folder.jpg", "z.jpg"}));
}

// An empty folder is a normal result and not an error, unlike a path that cannot be listed.
TEST(ListJpgNames, EmptyFolderGivesNoNames) {
  temp_folder tmp;
  EXPECT_TRUE(list_jpg_names(tmp.path().string()).empty());
}

TEST(ListJpgNames, FolderThatCannotBeListedNamesItsPath) {
  temp_folder tmp;
  touch(tmp.path() / "file.jpg");
  // The second path exists and even has a .jpg name, but it is a file: it has to give the error
  // too, not an empty list or its own name.
  for (const fs::path& p : {tmp.path() / "missing", tmp.path() / "file.jpg"}) {
    EXPECT_THAT([&] { list_jpg_names(p.string()); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::AllOf(HasSubstr(p.string()), HasSubstr("cannot be listed"))));
  }
}

TEST(ImageFolder, UnsetOptionIsNamedAndASetOneIsReturnedAsWritten) {
  options_record args = default_options();
  EXPECT_THAT([&] { image_folder(args); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("img_dir")));
  // The trailing separator has to survive here, although the result folder's path drops it when
  // taking the last component.
  args.set("img_dir", std::string("data/cam01/"));
  EXPECT_EQ(image_folder(args), "data/cam01/");
}

}  // namespace
}  // namespace odp
