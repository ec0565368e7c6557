// The image and category ids of the COCO files: the byte order of the image
// names, or the ids of the user's own COCO dataset file (--coco_gt).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outputs/exports/coco_ids.h"
#include "run/reports/run_exports.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::read_all;
using testing_support::temp_folder;
using testing_support::write_text;

// Two rules show in the numbers: 'B' (0x42) sorts before 'a' (0x61), and "a10" comes before "a2"
// because '1' is less than '2'. The second "b.jpg" takes no id of its own, so the six names give
// the ids 1 to 5.
TEST(SortedImageIds, FollowTheByteOrderOfTheNames) {
  const auto ids = sorted_image_ids({"scene_04.jpg", "b.jpg", "B.jpg", "a10.jpg", "a2.jpg",
                                     "b.jpg"});
  const std::map<std::string, std::int64_t> want = {
      {"B.jpg", 1}, {"a10.jpg", 2}, {"a2.jpg", 3}, {"b.jpg", 4}, {"scene_04.jpg", 5}};
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(sorted_image_ids({}).empty());
}

// Each entry serves a case below: "x.jpg" is a bare name, "val/y.jpg" can be asked for by its last
// part, and the two "z.jpg" entries make that last part ambiguous. The annotation's "id" is text,
// so reading succeeds only while annotations are left alone.
const char* const good_dataset = R"({
  "info": {"year": 2024},
  "images": [{"id": 40, "file_name": "x.jpg", "width": 10, "height": 10},
             {"id": 7, "file_name": "val/y.jpg"},
             {"id": 8, "file_name": "a/z.jpg"}, {"id": 9, "file_name": "b/z.jpg"}],
  "annotations": [{"this": "is not read", "id": "no number"}],
  "categories": [{"id": 3, "name": "a"}, {"id": 17, "name": "b", "supercategory": "s"}]
})";

class CocoDataset : public ::testing::Test {
 protected:
  // Each call writes the same gt.json, so a test has one dataset at a time and must read it before
  // writing the next.
  fs::path dataset(const std::string& text) {
    const fs::path p = tmp.path() / "gt.json";
    write_text(p, text);
    return p;
  }
  temp_folder tmp;
};

TEST_F(CocoDataset, ImagesByFileNameAndCategoriesByName) {
  const coco_dataset_ids ids = coco_dataset_ids::read(dataset(good_dataset));
  EXPECT_EQ(ids.image_id("x.jpg"), 40);
  EXPECT_EQ(ids.image_id("y.jpg"), 7) << "the last part of a file_name with folders";
  // The full file_name finds the image as well as its last part does.
  EXPECT_EQ(ids.image_id("val/y.jpg"), 7);
  EXPECT_EQ(ids.category_id("a"), 3);
  EXPECT_EQ(ids.category_id("b"), 17);
  EXPECT_TRUE(ids.has_category("b"));
  EXPECT_FALSE(ids.has_category("c"));
}

TEST_F(CocoDataset, MissingNamesAreErrorsNamingThemAndTheFile) {
  const fs::path file = dataset(good_dataset);
  const coco_dataset_ids ids = coco_dataset_ids::read(file);
  // The lambdas put off each lookup until the loop below calls it inside its try block. 'z.jpg'
  // matches both "a/z.jpg" and "b/z.jpg", so the error gives the count instead of picking one.
  // 'X.jpg' shows that case matters, and the newline shows that names are escaped in messages.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { (void)ids.image_id("w.jpg"); }, "no image has the file_name 'w.jpg'"},
      {[&] { (void)ids.image_id("z.jpg"); }, "2 images have a file_name ending in '/z.jpg'"},
      {[&] { (void)ids.image_id("X.jpg"); }, "no image has the file_name 'X.jpg'"},
      {[&] { (void)ids.category_id("cross"); }, "no category is named 'cross'"},
      {[&] { (void)ids.category_id("a\n"); }, "no category is named 'a\\x0a'"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << message << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "COCO dataset file '" + file.string() + "': " + message);
    }
  }
}

TEST_F(CocoDataset, MalformedFilesAreErrorsNamingTheFault) {
  // Each pair is a file text and the start of the message it must cause. Entries are counted from
  // 1, so the fault in the first array element is reported as "entry 1". An "images" value of the
  // wrong type gets the same message as an absent one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no valid JSON"},
      {"{\"images\": [", "no valid JSON"},
      {"{\"images\": [{\"id\": 1e400}]}", "no valid JSON"},  // beyond a double
      {"[1, 2]", "the top level is no JSON object"},
      {"{\"categories\": []}", "no \"images\" array"},
      {"{\"images\": {}, \"categories\": []}", "no \"images\" array"},
      {"{\"images\": []}", "no \"categories\" array"},
      {"{\"images\": [3], \"categories\": []}", "entry 1 of \"images\" is no object"},
      {"{\"images\": [{\"id\": 1.5, \"file_name\": \"x.jpg\"}], \"categories\": []}",
       "entry 1 of \"images\" has no whole-number \"id\""},
      {"{\"images\": [{\"id\": 1}], \"categories\": []}",
       "entry 1 of \"images\" has no text \"file_name\""},
      {"{\"images\": [{\"id\": 1, \"file_name\": \"x.jpg\"}, {\"id\": 2, \"file_name\": "
       "\"x.jpg\"}], \"categories\": []}",
       "the file_name 'x.jpg' is given twice"},
      {"{\"images\": [], \"categories\": [{\"id\": 1, \"name\": 5}]}",
       "entry 1 of \"categories\" has no text \"name\""},
      {"{\"images\": [], \"categories\": [{\"id\": 1, \"name\": \"a\"}, {\"id\": 2, \"name\": "
       "\"a\"}]}",
       "the category name 'a' is given twice"},
  };
  for (const auto& [text, message] : cases) {
    const fs::path file = dataset(text);
    try {
      (void)coco_dataset_ids::read(file);
      ADD_FAILURE() << text << ": accepted";
    } catch (const std::runtime_error& e) {
      const std::string head = "COCO dataset file '" + file.string() + "': " + message;
      // rfind with position 0 can match only at the very start, so a result of 0 means the message
      // begins with head. What follows, such as a parser's detail, may vary.
      EXPECT_EQ(std::string(e.what()).rfind(head, 0), 0u) << e.what();
    }
  }
  // The missing file has its own block because dataset() would create it.
  try {
    (void)coco_dataset_ids::read(tmp.path() / "none.json");
    ADD_FAILURE() << "a missing file accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("none.json': cannot be read"), std::string::npos);
  }
}

// ---- the run's exports

class CocoRunIds : public CocoDataset {
 protected:
  export_options both() const {
    export_options o;
    o.coco_file = (tmp.path() / "run.json").string();
    o.coco_results_file = (tmp.path() / "res.json").string();
    return o;
  }
  // (file_name, id) of the COCO file's images, and the results' image ids.
  std::vector<std::pair<std::string, std::int64_t>> images() const {
    // Keeps the order of the file's "images" array, so comparing the result with a list also
    // checks the order in which images were written.
    std::vector<std::pair<std::string, std::int64_t>> out;
    const json coco = json::parse(read_all(tmp.path() / "run.json"));
    for (const json& i : coco["images"])
      out.emplace_back(i["file_name"], i["id"]);
    return out;
  }
  // The results hold one entry per box, so the ids match the images one to one only because the
  // tests give each image a single box.
  std::vector<std::int64_t> result_ids() const {
    std::vector<std::int64_t> out;
    const json results = json::parse(read_all(tmp.path() / "res.json"));
    for (const json& r : results)
      out.push_back(r["image_id"]);
    return out;
  }
  const det_dict one_box{{"a", {{0, 0, 9, 9, 0.9f}}}};
  // Can use tmp because the base class, which owns it, is constructed first.
  const fs::path save = tmp.path() / "out";
};

TEST_F(CocoRunIds, FollowTheSortedNamesAndAFailedImageLeavesItsIdUnused) {
  run_exports e(both(), save, {{1, "a"}}, {});
  // The folder lists them unsorted; the images come in that order.
  e.set_image_names({"scene_04.jpg", "scene_01.jpg", "scene_03.jpg", "scene_02.jpg"});
  e.add_image("scene_04.jpg", 10, 10, one_box, {});
  // Ids come from the sorted names of the whole list, so this image owns id 1 although it fails.
  // The others keep 4, 3 and 2; counting only the successful images would have given them ids up
  // to 3.
  e.add_failed_image("scene_01.jpg");
  e.add_image("scene_03.jpg", 10, 10, one_box, {});
  e.add_image("scene_02.jpg", 10, 10, one_box, {});
  // The files are read back only after finish().
  e.finish();
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"scene_04.jpg", 4}, {"scene_03.jpg", 3}, {"scene_02.jpg", 2}};
  EXPECT_EQ(images(), want);
  EXPECT_EQ(result_ids(), (std::vector<std::int64_t>{4, 3, 2}));
}

TEST_F(CocoRunIds, TakeTheDatasetFilesIds) {
  const coco_dataset_ids ids = coco_dataset_ids::read(dataset(good_dataset));
  run_exports e(both(), save, {{3, "a"}, {17, "b"}}, {}, false, {}, ids);
  e.set_image_names({"y.jpg", "x.jpg"});
  e.add_image("y.jpg", 10, 10, one_box, {});
  // This image has a box of class "b", so the second annotation must carry category id 17, while
  // the first image's box belongs to "a".
  e.add_image("x.jpg", 10, 10, {{"b", {{1, 1, 5, 5, 0.5f}}}}, {});
  e.finish();
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"y.jpg", 7}, {"x.jpg", 40}};
  EXPECT_EQ(images(), want);
  EXPECT_EQ(result_ids(), (std::vector<std::int64_t>{7, 40}));
  const json coco = json::parse(read_all(tmp.path() / "run.json"));
  EXPECT_EQ(coco["annotations"][1]["category_id"], 17);
  // Only id and name are written; the dataset's "supercategory" is not carried over.
  EXPECT_EQ(coco["categories"],
            json::parse(R"([{"id": 3, "name": "a"}, {"id": 17, "name": "b"}])"));
}

TEST_F(CocoRunIds, ImagesTheDatasetLacksAreNamedBeforeTheFirstImage) {
  const fs::path file = dataset(good_dataset);
  run_exports e(both(), save, {{3, "a"}}, {}, false, {}, coco_dataset_ids::read(file));
  try {
    // Of these four only 'x.jpg' resolves. 'q.jpg' is the first failure in list order and is
    // quoted; 'z.jpg', with its two matches, and 'r.jpg' make up the "2 more".
    e.set_image_names({"x.jpg", "q.jpg", "z.jpg", "r.jpg"});
    FAIL() << "accepted";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()),
              "COCO dataset file '" + file.string() +
                  "': no image has the file_name 'q.jpg' (and 2 more images of the folder)");
  }
}

TEST_F(CocoRunIds, AClassTheDatasetLacksIsAnErrorNamingImageAndClass) {
  const fs::path file = dataset(good_dataset);
  run_exports e(both(), save, {{3, "a"}}, {}, false, {}, coco_dataset_ids::read(file));
  // This passes, since the dataset has the image. The unknown class can show up only with the
  // boxes handed to add_image.
  e.set_image_names({"x.jpg"});
  try {
    e.add_image("x.jpg", 10, 10, {{"cross", {{0, 0, 9, 9, 0.9f}}}}, {});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& err) {
    EXPECT_EQ(std::string(err.what()),
              "COCO export: image 'x.jpg' has boxes of class 'cross', but the COCO dataset file '" +
                  file.string() + "' has no category of that name");
  }
}

TEST_F(CocoRunIds, ARepeatedIdIsRefused) {
  coco_writer w(tmp.path() / "run.json", {{1, "a"}});
  w.add_image("x.jpg", 5, 10, 10, one_box);
  // A refused image must leave nothing behind: the same name is accepted right after with a free
  // id, and the count is 2, not 3.
  EXPECT_THROW(w.add_image("y.jpg", 5, 10, 10, one_box), std::invalid_argument);
  w.add_image("y.jpg", 2, 10, 10, one_box);
  EXPECT_EQ(w.image_count(), 2);
  w.finish();
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"x.jpg", 5}, {"y.jpg", 2}};
  EXPECT_EQ(images(), want);
}

}  // namespace
}  // namespace odp
