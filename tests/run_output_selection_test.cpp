// The output selection of a folder run against what the writers write: the
// files save_outputs makes for each set of switches are exactly the files
// the selection names (the names resume and the report look for), and nothing
// else is written below the result folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <od_pred/od_pred.h>

#include "case_name.h"
#include "fixed_config.h"
#include "run/save/output_selection.h"
#include "run/save/save_step.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;

using testing_support::case_name;
using testing_support::fixed_config;
using testing_support::temp_folder;

struct selection_case {
  std::string what;
  bool save_img, save_mark, save_label;
  std::vector<std::string> files;  // in the order they are made
};

class OutputSelectionFiles : public ::testing::TestWithParam<selection_case> {};

// Paths come back relative to root and with forward slashes, so they compare equal to the literals
// in the cases. Folders are skipped, so an empty one would go unnoticed. The iterator throws when
// root does not exist, so callers have to rule that out first.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

TEST_P(OutputSelectionFiles, AreTheFilesTheWritersMakeAndNothingElse) {
  const selection_case& c = GetParam();
  temp_folder tmp;
  od_pred detector(std::make_shared<fixed_config>(class_index_map{{"car", 1}},
                                                  class_confidence_map{{"car", 0.5}},
                                                  class_color_map{{"car", {0, 255, 0}}}),
                   std::vector<std::string>{});
  // The folder is set directly and not created, so the writers have to make it themselves when
  // they have something to write.
  detector._save_dir = (tmp.path() / "run").string();
  // The switches are handed over as the texts "True" and "False", not as bool values.
  const auto on = [](bool b) { return option_value(std::string(b ? "True" : "False")); };
  detector.set_arg("save_img", on(c.save_img));
  detector.set_arg("save_mark", on(c.save_mark));
  detector.set_arg("save_label", on(c.save_label));

  const det_dict dets{{"car", {{10, 20, 110, 220, 0.9f}}}};
  // The same detections serve as both sets of marks, so neither set is empty when save_mark is on.
  mark_details marks{dets, dets, tile_locs{{0, 0, 640, 480}}, 1.0, 1.0};
  // The matrix takes rows before columns: 480 high and 640 wide, which agrees with the tile 0, 0,
  // 640, 480 above.
  const image im(480, 640, CV_8UC3, cv::Scalar::all(0));

  // The space in "a b.jpg" has to reach the file names unchanged.
  const std::vector<std::string> written =
      save_outputs(detector, dets, im, "a b.jpg", "Found", marks);
  EXPECT_EQ(written, c.files);
  // Two names go in because the folders differ in which they use: "Found_a b.jpg" leads to
  // data_pred/Found_a b.csv, while the plain "a b.jpg" leads to dataset_pred/Annotations/a b.xml.
  // Both sides are vectors, so the order counts as well as the names.
  EXPECT_EQ(selected_output_files(selected_outputs(detector), "Found_a b.jpg", "a b.jpg"), c.files);
  // A directory walk has no fixed order, so what is on disk is compared as a set.
  const std::set<std::string> expected(c.files.begin(), c.files.end());
  // With no files selected, even the result folder must not appear. The branch also keeps
  // files_below away from a folder that does not exist.
  if (c.files.empty())
    EXPECT_FALSE(fs::exists(detector._save_dir));
  else
    EXPECT_EQ(files_below(detector._save_dir), expected);
}

// save_label writes nothing alone; it adds dataset files to whatever the other two switches
// select. save_img gives 2 files and save_label adds 2 more; save_mark gives 4 and gains another 4
// in the last case, which makes 12 in all. The order matters too: the dataset_pred pair directly
// follows the pred pair, but the dataset_mark files come after all four mark files.
INSTANTIATE_TEST_SUITE_P(
    Switches, OutputSelectionFiles,
    ::testing::Values(
        selection_case{"nothing on", false, false, false, {}},
        selection_case{"save_label alone", false, false, true, {}},
        selection_case{"save_img",
                  true,
                  false,
                  false,
                  {"data_pred/Found_a b.csv", "images_pred/Found_a b.jpg"}},
        selection_case{"save_img and save_label",
                  true,
                  false,
                  true,
                  {"data_pred/Found_a b.csv", "images_pred/Found_a b.jpg",
                   "dataset_pred/Annotations/a b.xml", "dataset_pred/JPEGImages/a b.jpg"}},
        selection_case{"save_mark",
                  false,
                  true,
                  false,
                  {"data_mask_all/Found_a b.csv", "images_mark_all/Found_a b.jpg",
                   "data_mask_merge/Found_a b.csv", "images_mark_merge/Found_a b.jpg"}},
        selection_case{"every switch",
                  true,
                  true,
                  true,
                  {"data_pred/Found_a b.csv", "images_pred/Found_a b.jpg",
                   "dataset_pred/Annotations/a b.xml", "dataset_pred/JPEGImages/a b.jpg",
                   "data_mask_all/Found_a b.csv", "images_mark_all/Found_a b.jpg",
                   "data_mask_merge/Found_a b.csv", "images_mark_merge/Found_a b.jpg",
                   "dataset_mark_all/Annotations/a b.xml", "dataset_mark_all/JPEGImages/a b.jpg",
                   "dataset_mark_merge/Annotations/a b.xml",
                   "dataset_mark_merge/JPEGImages/a b.jpg"}}),
    case_name{});

TEST(DrawnImageName, IsThePrefixHooksWordAndTheNameOnlyWhenAnImageIsDrawn) {
  od_pred detector(std::make_shared<fixed_config>(class_index_map{{"car", 1}},
                                                  class_confidence_map{{"car", 0.5}},
                                                  class_color_map{}),
                   std::vector<std::string>{});
  const auto outputs_with = [](bool img, bool mark, bool label) {
    return select_outputs(img, mark, label);
  };
  // Empty detections and an empty image are enough, since the expected name holds just the result
  // word and the file name: "None" and "x.jpg" give "None_x.jpg".
  EXPECT_EQ(drawn_image_name(detector, outputs_with(true, false, false), {}, image{}, "None", "x.jpg",
                             true),
            "None_x.jpg");
  EXPECT_EQ(drawn_image_name(detector, outputs_with(false, true, false), {}, image{}, "Found",
                             "x.jpg", true),
            "Found_x.jpg");
  // Labels alone draw no image, and the empty string says so; a caller has to test for it before
  // using the result as a file name.
  EXPECT_EQ(drawn_image_name(detector, outputs_with(false, false, true), {}, image{}, "Found",
                             "x.jpg", true),
            "");
  // The checked prefix refuses a result word that leaves the folder; the
  // unchecked form (resume's) gives the name as the hook makes it.
  EXPECT_THROW(drawn_image_name(detector, outputs_with(true, false, false), {}, image{}, "../up",
                                "x.jpg", true),
               std::invalid_argument);
  EXPECT_EQ(drawn_image_name(detector, outputs_with(true, false, false), {}, image{}, "../up",
                             "x.jpg", false),
            "../up_x.jpg");
}

}  // namespace
}  // namespace odp
