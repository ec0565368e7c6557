// The COCO writer: ids, boxes, categories, the temporary files and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_name.h"
#include "outputs/exports/coco_export.h"
#include "common/written_file.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::touch;

// The ids leave out 3 on purpose: a class that is not listed has to get 5, the largest id plus
// one, while counting the entries would give 4 and collide with cross.
const std::vector<coco_category> shapes{{1, "circle"}, {2, "square"}, {4, "cross"}};

json load(const fs::path& p) { return json::parse(read_all(p)); }

// Returns bare file names, so a caller that needs the file itself joins them with the folder
// again. They are sorted because directory_iterator promises no order.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns an exception into its message so that a test can search it. When f does not throw, the
// placeholder text contains none of the expected fragments, and the search fails and prints it.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class CocoExport : public ::testing::Test {
 protected:
  // Declared before file, whose initialiser uses it: members are initialised in declaration order.
  temp_folder tmp;
  const fs::path file = tmp.path() / "run.json";
};

TEST_F(CocoExport, ImagesAndAnnotationsAreNumberedInCallOrderWithPixelInclusiveBoxes) {
  coco_writer w(file, shapes);
  w.add_image("b.jpg", 640, 480,
              {{"square", {{10, 20, 109, 219, 0.875f}}},
               {"circle", {{0, 0, 639, 479, 0.3f}, {5.5f, 6, 5.5f, 6, 0.6f}}}});
  // An image without detections still takes an id, which is why c.jpg is image 3 below.
  w.add_image("a.jpg", 32, 24, {});
  w.add_image("c.jpg", 8, 9, {{"cross", {{1, 2, 3, 4, 0.99f}}}});
  w.finish();

  const json j = load(file);
  EXPECT_EQ(j["images"], json::parse(R"([
      {"id": 1, "file_name": "b.jpg", "width": 640, "height": 480},
      {"id": 2, "file_name": "a.jpg", "width": 32, "height": 24},
      {"id": 3, "file_name": "c.jpg", "width": 8, "height": 9}])"));
  // Classes in the table's order (by name), rows in row order; a box from
  // pixel 0 to pixel 639 is 640 wide, a one-pixel box 1 x 1.
  struct expected {
    std::int64_t image, category;
    std::vector<double> bbox;
    double area;
    float score;
  };
  // Corners are inclusive, so a side is the difference plus one: 10 to 109 gives 109 - 10 + 1 =
  // 100 and 20 to 219 gives 200, an area of 20000. The box of cross, 1 to 3 by 2 to 4, becomes 3 x
  // 3.
  const std::vector<expected> want{{1, 1, {0, 0, 640, 480}, 640.0 * 480, 0.3f},
                                   {1, 1, {5.5, 6, 1, 1}, 1, 0.6f},
                                   {1, 2, {10, 20, 100, 200}, 20000, 0.875f},
                                   {3, 4, {1, 2, 3, 3}, 9, 0.99f}};
  ASSERT_EQ(j["annotations"].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& a = j["annotations"][i];
    // Annotation ids start at 1 and run on across images: the box of c.jpg has id 4, it does not
    // restart at 1.
    EXPECT_EQ(a["id"], i + 1);
    EXPECT_EQ(a["image_id"], want[i].image) << i;
    EXPECT_EQ(a["category_id"], want[i].category) << i;
    EXPECT_EQ(a["bbox"].get<std::vector<double>>(), want[i].bbox) << i;
    EXPECT_EQ(a["area"].get<double>(), want[i].area) << i;
    EXPECT_EQ(a["iscrowd"], 0);
    // The score reads back as exactly the row's float.
    EXPECT_EQ(static_cast<float>(a["score"].get<double>()), want[i].score) << i;
  }
  EXPECT_EQ(j["categories"], json::parse(R"([{"id": 1, "name": "circle"},
      {"id": 2, "name": "square"}, {"id": 4, "name": "cross"}])"));
  EXPECT_EQ(w.image_count(), 3);
  EXPECT_EQ(w.annotation_count(), 4);
}

TEST_F(CocoExport, UnknownClassGetsItsOwnCategoryAfterTheLargestId) {
  coco_writer w(file, shapes);
  // The largest listed id is 4, so blob becomes 5 at its first box. The second image reuses that 5
  // and its new class dot gets 6.
  w.add_image("a.jpg", 10, 10, {{"blob", {{1, 1, 2, 2, 0.5f}}}, {"circle", {{1, 1, 2, 2, 0.5f}}}});
  w.add_image("b.jpg", 10, 10, {{"blob", {{1, 1, 2, 2, 0.5f}}}, {"dot", {{1, 1, 2, 2, 0.5f}}}});
  w.finish();
  const json j = load(file);
  EXPECT_EQ(j["categories"].back(), json::parse(R"({"id": 6, "name": "dot"})"));
  EXPECT_EQ(j["categories"][3], json::parse(R"({"id": 5, "name": "blob"})"));
  std::vector<std::int64_t> ids;
  for (const auto& a : j["annotations"]) ids.push_back(a["category_id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 1, 5, 6}));
}

TEST(CocoCategories, ModelClassesByIndexThenRenamingTargetsOfTheirOwn) {
  // Classes come first, ordered by index: a, c, b. Of the renaming targets, "a" is already a class
  // and adds nothing, and "big", the target of two classes, is added once with the next id, 4.
  const auto got = coco_categories(class_index_map{{"b", 3}, {"a", 1}, {"c", 2}},
                                   class_rename_map{{"b", "big"}, {"c", "a"}, {"a", "big"}});
  std::vector<std::string> seen;
  for (const auto& c : got) seen.push_back(std::to_string(c.id) + " " + c.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 a", "2 c", "3 b", "4 big"}));
}

TEST(CocoCategories, SharedClassIndexIsAnErrorNamingBothClasses) {
  const std::string e = error_of(
      [] { coco_categories(class_index_map{{"car", 1}, {"bus", 2}, {"van", 2}}, {}); });
  EXPECT_NE(e.find("bus and van share the class index 2"), std::string::npos) << e;
}

TEST_F(CocoExport, TargetAppearsOnlyAtFinishAndNoTemporaryStays) {
  {
    coco_writer w(file, shapes);
    w.add_image("a.jpg", 10, 10, {{"circle", {{1, 1, 2, 2, 0.5f}}}});
    EXPECT_FALSE(fs::exists(file));
    // Streamed: the annotation is on disk already, not held until the end.
    std::uintmax_t part_bytes = 0;
    // Adds up whichever files have a temporary name, so the test does not depend on how many the
    // writer uses. A non-zero owner is what marks such a name.
    for (const auto& f : files_in(tmp.path()))
      if (temporary_file_owner(f.string()) != 0) part_bytes += fs::file_size(tmp.path() / f);
    EXPECT_GT(part_bytes, 0u);
    w.finish();
  }
  EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{"run.json"});
}

TEST_F(CocoExport, WriterGivenUpBeforeFinishLeavesNothingBehind) {
  // The file then holds the single character x, which the last check looks for. A writer that
  // opened or replaced its target before finish() would lose it.
  touch(file);  // an older file of that name stays as it was
  {
    coco_writer w(file, shapes);
    w.add_image("a.jpg", 10, 10, {{"circle", {{1, 1, 2, 2, 0.5f}}}});
  }
  EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{"run.json"});
  EXPECT_EQ(read_all(file), "x");
}

TEST_F(CocoExport, RunWithoutImagesIsAValidFileWithItsCategories) {
  coco_writer w(file, shapes);
  w.finish();
  const json j = load(file);
  EXPECT_TRUE(j["images"].empty());
  EXPECT_TRUE(j["annotations"].empty());
  // Categories are written from the table given to the constructor, whether or not a box uses
  // them.
  EXPECT_EQ(j["categories"].size(), 3u);
}

TEST_F(CocoExport, TextsAreEscapedAndRoundTrip) {
  // Holds what JSON has to escape (a quote, a backslash, a tab) and two-byte UTF-8 characters,
  // which have to come back as the same bytes.
  const std::string name = "quote\" back\\slash tab\t \xc3\xa9t\xc3\xa9.jpg";
  coco_writer w(file, {{1, "a\"b"}});
  w.add_image(name, 1, 1, {{"a\"b", {{0, 0, 0, 0, 1}}}});
  w.finish();
  const json j = load(file);
  EXPECT_EQ(j["images"][0]["file_name"], name);
  EXPECT_EQ(j["categories"][0]["name"], "a\"b");
}

TEST_F(CocoExport, FolderOfTheFileIsCreated) {
  coco_writer w(tmp.path() / "a" / "b" / "run.json", shapes);
  w.finish();
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "run.json"));
}

struct refused_case {
  std::string what;
  std::string file_name;
  det_dict dets;
  std::string message;  // part of the error
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.what; }

// Combines the fixture, for tmp and file, with the parameter interface. TestWithParam would bring
// in a second ::testing::Test base.
class CocoRefusedImage : public CocoExport, public ::testing::WithParamInterface<refused_case> {};

TEST_P(CocoRefusedImage, IsAnErrorNamingItAndTheFileStaysWhole) {
  coco_writer w(file, shapes);
  // A good image goes in before the refused one and another after it, to show that the refusal
  // neither damages what is written nor stops the writer.
  w.add_image("ok.jpg", 10, 10, {{"circle", {{1, 1, 2, 2, 0.5f}}}});
  const std::string e = error_of([&] { w.add_image(GetParam().file_name, 10, 10, GetParam().dets); });
  EXPECT_NE(e.find(GetParam().message), std::string::npos) << e;
  w.add_image("next.jpg", 10, 10, {{"square", {{1, 1, 2, 2, 0.5f}}}});
  w.finish();
  const json j = load(file);
  // The refused image took no id: next.jpg, the third call, is image 2.
  ASSERT_EQ(j["images"].size(), 2u);
  EXPECT_EQ(j["images"][1], json::parse(R"({"id": 2, "file_name": "next.jpg", "width": 10,
      "height": 10})"));
  // In the "nan score" case the circle box of the refused image is valid and comes before the bad
  // square. A count of 2 shows that it was not written either, so an image is taken whole or not
  // at all.
  ASSERT_EQ(j["annotations"].size(), 2u);
  EXPECT_EQ(j["annotations"][1]["id"], 2);
  // Matters for the case with a new class name: a refused image must not leave a category behind.
  EXPECT_EQ(j["categories"].size(), 3u);
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, CocoRefusedImage,
    ::testing::Values(
        refused_case{"nan score", "bad.jpg",
                     {{"circle", {{1, 1, 2, 2, 0.5f}}}, {"square", {{1, 1, 2, 2, nan}}}},
                     "image bad.jpg class square: a box or score is not a finite number"},
        refused_case{"infinite coordinate", "bad.jpg", {{"cross", {{1, 1, inf, 2, 0.5f}}}},
                     "image bad.jpg class cross"},
        refused_case{"file name not utf8", "bad\xff.jpg", {}, "is not valid UTF-8"},
        refused_case{"new class not utf8", "bad.jpg", {{"c\xfe", {{1, 1, 2, 2, 0.5f}}}},
                     "class name c\xfe of image bad.jpg is not valid UTF-8"}),
    testing_support::case_name{});

TEST_F(CocoExport, FileThatCannotBeWrittenIsNamed) {
  // A regular file stands where the folder of run.json would have to be, so the constructor
  // already fails. The error is searched for the path of that file.
  touch(tmp.path() / "plain");
  const fs::path bad = tmp.path() / "plain" / "run.json";
  const std::string e = error_of([&] { coco_writer w(bad, shapes); });
  EXPECT_NE(e.find((tmp.path() / "plain").string()), std::string::npos) << e;
}

TEST_F(CocoExport, TargetThatIsAFolderIsNamedAtFinish) {
  // The target path is itself a folder with something in it. The constructor does not touch the
  // target and succeeds; the error comes when finish() has to put the file in place.
  fs::create_directories(file / "inside");
  coco_writer w(file, shapes);
  const std::string e = error_of([&] { w.finish(); });
  EXPECT_NE(e.find("cannot write COCO export"), std::string::npos) << e;
  EXPECT_NE(e.find(file.string()), std::string::npos) << e;
}

TEST_F(CocoExport, RepeatedCategoryIdIsRefused) {
  const std::string e = error_of([&] { coco_writer w(file, {{1, "a"}, {1, "b"}}); });
  EXPECT_NE(e.find("a and b share the id 1"), std::string::npos) << e;
}

}  // namespace
}  // namespace odp

namespace odp {
namespace {

// The results list against the COCO file of the same calls: every entry is
// an annotation of the COCO file without id, area and iscrowd.
TEST_F(CocoExport, ResultsListHoldsTheCocoFilesBoxesWithItsIds) {
  // A subfolder of its own, so that listing it below shows what the results writer left, apart
  // from the files of the COCO writer.
  const fs::path results = tmp.path() / "out" / "results.json";
  coco_writer w(file, shapes);
  coco_results_writer r(results, shapes);
  const std::vector<std::pair<std::string, det_dict>> images = {
      {"b.jpg", {{"square", {{10, 20, 109, 219, 0.875f}}}, {"blob", {{1, 1, 2, 2, 0.5f}}}}},
      {"a.jpg", {}},
      {"c.jpg", {{"cross", {{1, 2, 3, 4, 0.99f}}}, {"dot", {{0, 0, 0, 0, 0.25f}}}}}};
  for (const auto& [name, dets] : images) {
    // Both writers number images and new classes on their own, so they agree because they get the
    // same calls in the same order. Skipping the empty a.jpg for one of them would shift the image
    // id of c.jpg.
    w.add_image(name, 10, 10, dets);
    r.add_image(name, dets);
  }
  EXPECT_FALSE(fs::exists(results)) << "written only at finish()";
  w.finish();
  r.finish();
  EXPECT_EQ(files_in(results.parent_path()), std::vector<fs::path>{"results.json"});

  const json list = load(results);
  ASSERT_TRUE(list.is_array());
  json expected = json::array();
  const json coco = load(file);
  // Taken by value, since the fields are erased from the copy while coco stays as it was loaded.
  for (json a : coco["annotations"]) {
    a.erase("id");
    a.erase("area");
    a.erase("iscrowd");
    expected.push_back(a);
  }
  EXPECT_EQ(list, expected);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1], json::parse(R"({"image_id": 1, "category_id": 2,
      "bbox": [10.0, 20.0, 100.0, 200.0], "score": 0.875})"));
  EXPECT_EQ(list[0]["category_id"], 5) << "blob: after the largest id";
  // blob already took 5 in the first image, so dot gets the next id, 6.
  EXPECT_EQ(list[3]["category_id"], 6) << "dot";
}

TEST_F(CocoExport, ResultsListOfNoBoxesIsAnEmptyArrayAndAnUnfinishedOneLeavesNothing) {
  {
    coco_results_writer r(file, shapes);
    r.add_image("a.jpg", {});
    r.finish();
  }
  // Compared as text and not as parsed JSON, so the final newline counts too.
  EXPECT_EQ(read_all(file), "[]\n");
  const fs::path other = tmp.path() / "other.json";
  {
    coco_results_writer r(other, shapes);
    r.add_image("a.jpg", {{"circle", {{1, 1, 2, 2, 0.5f}}}});
  }
  // run.json from the first half is the one file left: the second writer went out of scope before
  // finish(), so neither other.json nor a temporary file may exist.
  EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{"run.json"});
}

TEST_F(CocoExport, ResultsListRefusesANonFiniteBoxAndKeepsWhatCameBefore) {
  coco_results_writer r(file, shapes);
  r.add_image("a.jpg", {{"circle", {{1, 1, 2, 2, 0.5f}}}});
  const std::string e = error_of([&] {
    r.add_image("b.jpg", {{"circle", {{1, 1, std::numeric_limits<float>::infinity(), 2, 0.5f}}}});
  });
  EXPECT_NE(e.find("image b.jpg class circle"), std::string::npos) << e;
  r.add_image("c.jpg", {{"circle", {{3, 3, 4, 4, 0.5f}}}});
  r.finish();
  const json list = load(file);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["image_id"], 2) << "the refused image took no id";
}

}  // namespace
}  // namespace odp
