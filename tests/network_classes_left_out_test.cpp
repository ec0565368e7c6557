// A model that lists fewer classes than its network: the columns it leaves
// out, and the one warning naming them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "fixed_config.h"
#include "log_capture.h"
#include "network/classes_left_out.h"
#include "temp_folder.h"
#include "testkit/classic_net.h"
#include <od_pred/od_pred.h>

namespace odp {
namespace {

using ::testing::HasSubstr;

// Names each class after its column, so 3 becomes "c3"; distinct values therefore get distinct
// names.
class_index_map indexes(const std::vector<std::int64_t>& values) {
  class_index_map m;
  for (const auto v : values) m.set("c" + std::to_string(v), v);
  return m;
}

// num_classes counts the background in column 0 too: with 4, the columns a model can leave out are
// 1 to 3.
struct left_out_case {
  const char* what;
  std::vector<std::int64_t> listed;
  int num_classes;
  std::vector<int> left_out;
  std::string runs;
};

class ColumnsLeftOut : public ::testing::TestWithParam<left_out_case> {};

// column_runs gets the expected columns, not the computed ones, so a failure in one function does
// not hide or cause a failure in the other.
TEST_P(ColumnsLeftOut, AreTheNetworksClassesNoModelClassNames) {
  const left_out_case& c = GetParam();
  EXPECT_EQ(columns_left_out(indexes(c.listed), c.num_classes), c.left_out);
  EXPECT_EQ(column_runs(c.left_out), c.runs);
}

// For {1, 3, 4, 8} of 10, columns 1 to 9 without the listed ones are 2, 5, 6, 7 and 9, written "2,
// 5..7, 9". Two neighbouring columns already form a run, as "1..2" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnsLeftOut,
    ::testing::Values(left_out_case{"every_class_listed", {1, 2, 3}, 4, {}, ""},
                      left_out_case{"listed_out_of_order", {3, 1, 2}, 4, {}, ""},
                      left_out_case{"the_last_ones", {1, 2, 3}, 21, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, "4..20"},
                      left_out_case{"runs_and_single_columns", {1, 3, 4, 8}, 10, {2, 5, 6, 7, 9}, "2, 5..7, 9"},
                      left_out_case{"one_column", {2}, 3, {1}, "1"},
                      // The background is no class of the network's.
                      left_out_case{"background_listed", {0, 1}, 3, {2}, "2"},
                      left_out_case{"none_listed", {}, 3, {1, 2}, "1..2"}),
    testing_support::case_name());

TEST(ClassesLeftOutWarning, NamesTheFileTheNetworkAndTheColumnsLeftOut) {
  const std::string w = classes_left_out_warning(indexes({1, 2}), 6, "net.prototxt", "m.yaml");
  EXPECT_EQ(w,
            "model file 'm.yaml' lists 2 of the 5 classes of network 'net.prototxt' (score columns 1..5, 0 the "
            "background) and leaves out columns 3..5: their detections are not reported");
  // With an empty file name the text speaks of the model configuration instead of quoting a file.
  EXPECT_THAT(classes_left_out_warning(indexes({1, 3}), 4, "n.prototxt", ""),
              HasSubstr("the model configuration lists 2 of the 3 classes of network 'n.prototxt'"));
  // A single column takes the singular "column", where several take "columns".
  EXPECT_THAT(classes_left_out_warning(indexes({1, 3}), 4, "n.prototxt", ""), HasSubstr("leaves out column 2:"));
  // An empty string means that nothing is left out and there is nothing to warn about.
  EXPECT_EQ(classes_left_out_warning(indexes({1, 2, 3}), 4, "n.prototxt", "m.yaml"), "");
}

// The detectors of a parallel run each make a network; the warning comes
// once, when the first of them does.
TEST(ClassesLeftOutWarning, IsGivenOnceWhenDetectorsMakeTheirNetworks) {
  testing_support::temp_folder tmp;
  // Six score columns are five classes and the background, which is where the "5 classes" expected
  // below comes from.
  const classic_net_shape shape = tiny_net_shape(6);
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 3), tmp.path().string());
  // The test writes no file at this path; it is needed only as text in the warning.
  const std::string model_file = (tmp.path() / "two_of_five.yaml").string();
  // Listing columns 1 and 4 out of 1 to 5 leaves 2, 3 and 5, so the message must join a run and a
  // single column: "2..3, 5".
  const auto config = std::make_shared<testing_support::fixed_config>(indexes({1, 4}));
  const std::vector<std::string> args{"--def", f.prototxt, "--net", f.caffemodel, "--force_cpu", "1"};
  // The capture has to start before the first init_caffe, or the one warning would be missed and
  // the count would be zero.
  testing_support::log_capture log;
  for (int worker = 0; worker < 2; ++worker) {
    // Each detector is destroyed at the end of its pass, so the second must stay silent even
    // though the first no longer exists. Both share the same configuration object.
    od_pred det(config, args);
    det._exports.model_file = model_file;
    det.init_caffe();
  }
  // Other warnings may be logged while the networks are made, so only those about left-out columns
  // are counted.
  std::vector<std::string> warnings;
  std::copy_if(log.warnings.begin(), log.warnings.end(), std::back_inserter(warnings),
               [](const std::string& l) { return l.find("leaves out") != std::string::npos; });
  // An assertion rather than an expectation, since the next check reads warnings[0].
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "model file '" + model_file + "' lists 2 of the 5 classes of network '" +
                             f.prototxt +
                             "' (score columns 1..5, 0 the background) and leaves out columns 2..3, 5: their "
                             "detections are not reported");
}

}  // namespace
}  // namespace odp
