// The folder-level files of a standard VOC dataset: label map and image list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"
#include "outputs/exports/voc_dataset.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::temp_folder;

// Each expected label map starts with this line, so the cases below spell out just the rows after
// it.
const std::string header = "# label:color_rgb:parts:actions\n";

// `text` lists the expected rows as name, colour and two empty fields, which is why each row ends
// in two colons.
struct labelmap_case {
  std::string what;
  std::vector<labelmap_entry> entries;
  std::string text;  // after the header line
};

void PrintTo(const labelmap_case& c, std::ostream* os) { *os << c.what; }

class LabelmapText : public ::testing::TestWithParam<labelmap_case> {};

TEST_P(LabelmapText, ColoursAreRgbAndABackgroundLeads) {
  EXPECT_EQ(labelmap_text(GetParam().entries), header + GetParam().text);
}

// A background row is added only when no class is black and none is named background. The black
// class "void" serves as background and keeps its second place, whereas a class named background
// keeps its own colour but moves to the front.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelmapText,
    ::testing::Values(
        // Model colours are blue, green, red; the file holds red, green, blue.
        labelmap_case{"background added first",
                      {{"circle", {0, 255, 0}}, {"square", {255, 0, 0}}, {"tri", {1, 2, 3}}},
                      "background:0,0,0::\ncircle:0,255,0::\nsquare:0,0,255::\ntri:3,2,1::\n"},
        labelmap_case{"a black class is the background", {{"a", {9, 9, 9}}, {"void", {0, 0, 0}}},
                      "a:9,9,9::\nvoid:0,0,0::\n"},
        labelmap_case{"a class named background moves first",
                      {{"a", {9, 9, 9}}, {"background", {1, 2, 3}}},
                      "background:3,2,1::\na:9,9,9::\n"},
        labelmap_case{"no classes", {}, "background:0,0,0::\n"}),
    testing_support::case_name{});

class LabelmapRefusedName : public ::testing::TestWithParam<std::string> {};

TEST_P(LabelmapRefusedName, IsAnErrorNamingTheClass) {
  try {
    // A valid class comes first, so the message has to pick out the refused one and cannot just
    // name the first entry.
    labelmap_text({{"fine", {1, 1, 1}}, {GetParam(), {1, 2, 3}}});
    // FAIL records the failure and returns from the test, so the handler below does not see it. An
    // exception of another type would leave the try block and fail the test as well.
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("class '" + GetParam() + "'"), std::string::npos)
        << e.what();
  }
}

// Several of these would break the row format: a colon separates the fields, a line break ends the
// row and a leading # marks the header line. Empty and padded names are refused too.
INSTANTIATE_TEST_SUITE_P(Cases, LabelmapRefusedName,
                         ::testing::Values("", "a:b", "two\nlines", "#comment", " padded",
                                           "padded "));

TEST(LabelmapEntries, ModelClassesByIndexThenRenamingTargetsInTheirSourcesColour) {
  // Classes follow their index, so b with 2 comes after a with 1 although it is listed first. The
  // target c is already a class and gets no second row; it takes its colour from a. The target big
  // is new, so it is appended with the colour of b.
  const auto got = labelmap_entries(class_index_map{{"b", 2}, {"a", 1}, {"c", 3}},
                                    class_color_map{{"a", {1, 1, 1}}, {"b", {2, 2, 2}}},
                                    class_rename_map{{"b", "big"}, {"a", "c"}, {"z", "zz"}});
  std::vector<std::string> seen;
  // The three channels are joined without separators in blue, green, red order, so the default
  // blue (255, 0, 0) reads 25500.
  for (const auto& e : got)
    seen.push_back(e.name + " " + std::to_string(e.color[0]) + std::to_string(e.color[1]) +
                   std::to_string(e.color[2]));
  // c has no colour of its own but is a renaming target of a; zz has no
  // coloured source and takes the drawing's default blue.
  EXPECT_EQ(seen, (std::vector<std::string>{"a 111", "b 222", "c 111", "big 222", "zz 25500"}));
}

// The members are initialised in the order they are declared, each from the one before: `dir`
// needs `tmp`, and `list` needs `dir`.
class VocDataset : public ::testing::Test {
 protected:
  temp_folder tmp;
  // The fixture does not create this folder; the writer has to, and the refused class below relies
  // on its absence.
  const fs::path dir = tmp.path() / "dataset_pred";
  const fs::path list = dir / "ImageSets" / "Main" / "default.txt";
  const std::vector<labelmap_entry> classes{{"circle", {0, 255, 0}}};
};

TEST_F(VocDataset, ListsBasenamesInCallOrderAndWritesTheLabelMapAtFinish) {
  voc_dataset_writer w(dir, classes);
  // The names are added out of alphabetical order to show that the list is not sorted. Only the
  // last extension is cut, so a.b.jpg becomes a.b.
  w.add_image("b.jpg");
  w.add_image("a.b.jpg");
  w.add_image("c.jpg");
  // Neither file may be visible under its final name before finish, so a list that exists is a
  // complete one.
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(dir / "labelmap.txt"));
  w.finish();
  EXPECT_EQ(read_all(list), "b\na.b\nc\n");
  EXPECT_EQ(read_all(dir / "labelmap.txt"), header + "background:0,0,0::\ncircle:0,255,0::\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(list.parent_path()))
    names.push_back(e.path().filename().string());
  // Nothing but the finished list may remain in its folder, such as a working file used while
  // images were added.
  EXPECT_EQ(names, std::vector<std::string>{"default.txt"});
}

// The inner scope destroys the writer without finish, as an interrupted run would. is_empty throws
// on a missing folder, so the check also shows that the folder had been created by then.
TEST_F(VocDataset, WriterGivenUpBeforeFinishLeavesNoList) {
  {
    voc_dataset_writer w(dir, classes);
    w.add_image("a.jpg");
  }
  EXPECT_TRUE(fs::is_empty(list.parent_path()));
  EXPECT_FALSE(fs::exists(dir / "labelmap.txt"));
}

TEST_F(VocDataset, ExistingFilesAreReplaced) {
  // The second writer opens the same folder and must replace the list: with appending, "first"
  // would still be in it.
  for (const std::string name : {"first.jpg", "second.jpg"}) {
    voc_dataset_writer w(dir, classes);
    w.add_image(name);
    w.finish();
  }
  EXPECT_EQ(read_all(list), "second\n");
}

TEST_F(VocDataset, BadClassIsRefusedBeforeAnythingIsWritten) {
  // The class names are checked in the constructor before any folder is made.
  EXPECT_THROW(voc_dataset_writer(dir, {{"a:b", {1, 2, 3}}}), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(VocDataset, ImageNameWithALineBreakIsNamed) {
  voc_dataset_writer w(dir, classes);
  try {
    // The list holds one name per line, so a line break inside a name would read back as two
    // images.
    w.add_image("a\nb.jpg");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("a\nb.jpg"), std::string::npos) << e.what();
  }
}

TEST_F(VocDataset, FolderThatCannotBeCreatedIsNamed) {
  // A file stands where the writer needs a parent folder, so creating the dataset folder below it
  // has to fail.
  testing_support::touch(tmp.path() / "plain");
  try {
    voc_dataset_writer w(tmp.path() / "plain" / "dataset_pred", classes);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("plain"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace odp
