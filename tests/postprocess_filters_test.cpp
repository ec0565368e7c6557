/*
 * Pins down three filters over tables of box rows grouped by class: by score, by the ratio of the
 * shorter to the longer side, and by distance to the image border. Tests on the fixture call the
 * detector's methods, which take their thresholds from arguments, class thresholds or overridable
 * hooks, and compare the returned table and often the captured log lines. The parameterised suites
 * send a single row through a filter, so a dropped row shows as an empty table. The last tests
 * call the free functions, which get their thresholds as parameters.
 */
#include "postprocess/filters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"
#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "log_capture.h"

namespace odp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::fixed_config;

// A detector whose two box-filter thresholds are set by the test; each hook
// counts its calls.
class threshold_detector : public od_pred {
 public:
  using od_pred::od_pred;
  // Counting here lets a test show that the hook is asked once for a whole table, not once for
  // each row.
  double get_bbox_size_min_ratio() override {
    ++ratio_calls;
    return min_ratio;
  }
  double get_bbox_to_border_min() override {
    ++border_calls;
    return min_border;
  }
  // -1 is also what the base class hooks return, and it leaves both box filters off until a test
  // sets a threshold.
  double min_ratio = -1, min_border = -1;
  int ratio_calls = 0, border_calls = 0;
};

// The threshold of low equals the 0.1 the fixture passes as conf_thresh, so filtering by it is
// skipped; the other classes lie above it and are filtered.
std::shared_ptr<fixed_config> config() {
  return std::make_shared<fixed_config>(
      class_index_map{{"low", 1}, {"mid", 2}, {"high", 3}, {"none", 4}},
      class_confidence_map{{"low", 0.1}, {"mid", 0.5}, {"high", 0.95}, {"none", 0.5}});
}

class Filters : public ::testing::Test {
 protected:
  // The detector is built before the capture, so nothing logged during its construction can end up
  // in lines. The reference comes last because it binds to a member of log_.
  threshold_detector det{config(), std::vector<std::string>{"--conf_thresh", "0.1"}};
  testing_support::log_capture log_;
  std::vector<std::string>& lines = log_.lines;
};

// ---- confidence

TEST_F(Filters, ConfidencePerClassWithItsLogLines) {
  // For low the class threshold is not above conf_thresh, so both rows pass untested. For mid 0.5
  // and 0.7 stay and 0.49 goes, 3 rows to 2, which gives the "-1" in the log. For high the only
  // row has 0.9 < 0.95, so the class vanishes from the result.
  const det_dict in{{"low", {{0, 0, 10, 10, 0.11f}, {5, 5, 9, 9, 0.2f}}},
                    {"mid", {{0, 0, 10, 10, 0.5f}, {1, 1, 9, 9, 0.49f}, {2, 2, 8, 8, 0.7f}}},
                    {"high", {{0, 0, 10, 10, 0.9f}}},
                    {"none", {}}};
  const det_dict out = det.filter_confidence(in);
  EXPECT_EQ(out, (det_dict{{"low", in.at("low")},
                           {"mid", {{0, 0, 10, 10, 0.5f}, {2, 2, 8, 8, 0.7f}}}}));
  // Classes in the table's own order: high, low, mid, none.
  EXPECT_THAT(lines, ElementsAre("-------------- filter_confidence --------------", dump(in),
                                 "##### high: filter by conf 0.95", dump(in.at("high")), ">>>>>",
                                 "[]", "<<<<< -1",
                                 "##### low: ignore filter by conf 0.1 <= 0.1",
                                 "##### mid: filter by conf 0.5", dump(in.at("mid")), ">>>>>",
                                 dump(out.at("mid")), "<<<<< -1"));
}

TEST_F(Filters, ConfidenceReadsThresholdsAfreshAtEveryCall) {
  const det_dict in{{"mid", {{0, 0, 10, 10, 0.3f}, {1, 1, 9, 9, 0.6f}}}};
  EXPECT_EQ(det.filter_confidence(in).at("mid").size(), 1u);
  det.set_arg("conf_thresh", 0.5);
  // conf_thresh now equals the class threshold of 0.5, so the class passes whole, including its
  // 0.3 row.
  EXPECT_EQ(det.filter_confidence(in), in);
  EXPECT_EQ(lines.back(), "##### mid: ignore filter by conf 0.5 <= 0.5");
  det._model_confidence.set("mid", 0.7);
  // The class threshold of 0.7 is above conf_thresh again, so filtering is back on; 0.3 and 0.6
  // both fall below it and the class is left out.
  EXPECT_TRUE(det.filter_confidence(in).empty());
}

TEST_F(Filters, ConfidenceScoreEqualToAThresholdOfManyDigitsStays) {
  // 0.7 is not exactly representable: the single-precision score 0.7f is
  // the threshold as the score column holds it.
  det._model_confidence.set("mid", 0.7);
  // Widened to double, 0.7f is about 0.69999999 and so below 0.7; a comparison in double would
  // drop this row.
  EXPECT_EQ(det.filter_confidence({{"mid", {{0, 0, 1, 1, 0.7f}}}}).size(), 1u);
}

TEST_F(Filters, ConfidenceEmptyTableLogsOnlyTheStartLines) {
  EXPECT_TRUE(det.filter_confidence({}).empty());
  EXPECT_THAT(lines, ElementsAre("-------------- filter_confidence --------------", "{}"));
}

TEST_F(Filters, ConfidenceNamesAClassWithoutThreshold) {
  try {
    // A class that has rows but no threshold is an error, not a silent pass; the message must name
    // both the class and the filter.
    det.filter_confidence({{"bus", {{0, 0, 1, 1, 0.9f}}}});
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), HasSubstr("'bus'"));
    EXPECT_THAT(e.what(), HasSubstr("filter_confidence"));
  }
  // Without rows the class is left out before any lookup.
  EXPECT_TRUE(det.filter_confidence({{"bus", {}}}).empty());
}

// ---- side ratio

struct ratio_case {
  const char* what;
  double min_ratio;
  det row;
  bool kept;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the sentence instead of
// the raw bytes of the struct.
void PrintTo(const ratio_case& c, std::ostream* os) { *os << c.what; }


class SideRatio : public ::testing::TestWithParam<ratio_case> {};

TEST_P(SideRatio, RowKeptOrDropped) {
  const ratio_case& c = GetParam();
  // From here to the end of the body det is the object and hides the row type of the same name.
  threshold_detector det(config(), std::vector<std::string>{});
  det.min_ratio = c.min_ratio;
  const det_dict out = det.filter_bbox_size({{"mid", {c.row}}});
  if (c.kept)
    EXPECT_EQ(out, (det_dict{{"mid", {c.row}}}));
  else
    EXPECT_TRUE(out.empty());
}

// The 100 x 25 box has ratio 25 / 100 = 0.25, which is exact in binary, so equality can be tested.
// Mirrored boxes have negative side differences and must give the same ratio. A point would be 0 /
// 0; the last two cases require it to act like ratio 0, kept at threshold 0 and dropped at 0.01.
INSTANTIATE_TEST_SUITE_P(
    Cases, SideRatio,
    ::testing::Values(ratio_case{"ratio equal to threshold stays", 0.25, {10, 10, 110, 35, 0.9f}, true},
                      ratio_case{"ratio below threshold goes", 0.3, {10, 10, 110, 35, 0.9f}, false},
                      ratio_case{"mirrored box has the same ratio", 0.25, {110, 35, 10, 10, 0.9f}, true},
                      ratio_case{"mirrored box below threshold goes", 0.3, {110, 10, 10, 35, 0.9f}, false},
                      ratio_case{"tall box uses the same ratio", 0.25, {10, 10, 35, 110, 0.9f}, true},
                      ratio_case{"threshold above one removes a square", 1.01, {0, 0, 10, 10, 0.9f}, false},
                      ratio_case{"threshold one keeps a square", 1.0, {0, 0, 10, 10, 0.9f}, true},
                      ratio_case{"threshold zero keeps a line", 0.0, {0, 0, 10, 0, 0.9f}, true},
                      ratio_case{"positive threshold drops a line", 0.01, {0, 0, 10, 0, 0.9f}, false},
                      ratio_case{"threshold zero keeps a point", 0.0, {5, 5, 5, 5, 0.9f}, true},
                      ratio_case{"positive threshold drops a point", 0.01, {5, 5, 5, 5, 0.9f}, false}),
    testing_support::case_name{});

TEST_F(Filters, SideRatioOnBuildsNewTableWithoutEmptyClassesAndLogsTwoLines) {
  det.min_ratio = 0.5;
  // The ratios in mid are 1, 0.2 and 0.5, so at threshold 0.5 the middle row goes and the last
  // stays on equality. The row in low has 0.1, which empties that class, and an emptied class is
  // left out just like one that came in empty.
  const det_dict in{{"mid", {{0, 0, 10, 10, 0.9f}, {0, 0, 10, 2, 0.8f}, {0, 0, 4, 8, 0.7f}}},
                    {"low", {{0, 0, 10, 1, 0.9f}}},
                    {"high", {}}};
  EXPECT_EQ(det.filter_bbox_size(in),
            (det_dict{{"mid", {{0, 0, 10, 10, 0.9f}, {0, 0, 4, 8, 0.7f}}}}));
  EXPECT_EQ(det.ratio_calls, 1);
  // This filter logs its heading and input but not its result, unlike the border filter.
  EXPECT_THAT(lines, ElementsAre("-------------- filter_bbox_size --------------", dump(in)));
}

// ---- border

struct border_case {
  const char* what;
  double min_border;
  det row;
  bool kept;
};
void PrintTo(const border_case& c, std::ostream* os) { *os << c.what; }


class Border : public ::testing::TestWithParam<border_case> {};

TEST_P(Border, RowKeptOrDroppedOn640x480) {
  const border_case& c = GetParam();
  threshold_detector det(config(), std::vector<std::string>{});
  det.min_border = c.min_border;
  // The image height comes before the width. Swapping them would still compile and would move the
  // right limit to 480 and the bottom limit to 640.
  const det_dict out = det.filter_bbox_location({{"mid", {c.row}}}, 480, 640);
  if (c.kept)
    EXPECT_EQ(out, (det_dict{{"mid", {c.row}}}));
  else
    EXPECT_TRUE(out.empty());
}

// With a border of 10 on 640 x 480 a box may reach from 10 to 630 across and from 10 to 470 down,
// limits included. The four dropping cases each cross one limit by a single pixel, so a wrong
// limit on one side shows up in one named case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Border,
    ::testing::Values(border_case{"touching every limit stays", 10, {10, 10, 630, 470, 0.9f}, true},
                      border_case{"too close to the left goes", 10, {9, 50, 100, 100, 0.9f}, false},
                      border_case{"too close to the top goes", 10, {50, 9, 100, 100, 0.9f}, false},
                      border_case{"too close to the right goes", 10, {50, 50, 631, 100, 0.9f}, false},
                      border_case{"too close to the bottom goes", 10, {50, 50, 100, 471, 0.9f}, false},
                      border_case{"border zero keeps the whole image", 0, {0, 0, 640, 480, 0.9f}, true},
                      border_case{"border zero drops a row past the right", 0, {0, 0, 641, 480, 0.9f}, false}),
    testing_support::case_name{});

TEST_F(Filters, BorderOnLogsItsResultAndLeavesOutEmptyClasses) {
  // Zero still counts as switched on: the result lines are logged and the empty class is removed,
  // neither of which happens at -1.
  det.min_border = 0;
  const det_dict in{{"mid", {{0, 0, 640, 480, 0.9f}}}, {"high", {}}};
  const det_dict out = det.filter_bbox_location(in, 480, 640);
  EXPECT_EQ(out, (det_dict{{"mid", in.at("mid")}}));
  EXPECT_EQ(det.border_calls, 1);
  EXPECT_THAT(lines, ElementsAre("-------------- filter_bbox_location --------------", dump(in),
                                 ">>>>>", dump(out)));
}

// ---- switched off

TEST_F(Filters, OwnHooksSwitchBothBoxFiltersOff) {
  // A plain detector takes the place of the fixture's own, so the base class hooks answer. Its
  // lines still reach the fixture's capture.
  od_pred plain(config(), std::vector<std::string>{});
  EXPECT_EQ(plain.get_bbox_size_min_ratio(), -1);
  EXPECT_EQ(plain.get_bbox_to_border_min(), -1);
  // Rows every switched-on filter would drop, and an empty class.
  const det_dict in{{"mid", {{5, 5, 5, 5, 0.9f}, {-5, 0, 900, 10, 0.8f}}}, {"high", {}}};
  // A filter that is off returns the table as it came, so even the empty class stays in.
  EXPECT_EQ(plain.filter_bbox_size(in), in);
  EXPECT_EQ(plain.filter_bbox_location(in, 480, 640), in);
  EXPECT_THAT(lines, ElementsAre("-------------- filter_bbox_size --------------", dump(in),
                                 "-------------- filter_bbox_location --------------", dump(in)));
}

TEST(FilterFunctions, InputsAreNotChanged) {
  // Each of the three calls has something to remove here: the score 0.4 is below 0.5, the 10 x 1
  // box has ratio 0.1, and both boxes start at 0, inside the border of 5. A filter working in
  // place would therefore be noticed.
  const det_dict in{{"mid", {{0, 0, 10, 10, 0.4f}, {0, 0, 10, 1, 0.9f}}}, {"low", {}}};
  const det_dict copy = in;
  filter_confidence(in, {{"mid", 0.5}, {"low", 0.5}}, 0.1);
  filter_bbox_size(in, 0.5);
  filter_bbox_location(in, 5, 480, 640);
  EXPECT_EQ(in, copy);
}

TEST(FilterFunctions, NaNScoresAreDroppedByTheConfidenceFilter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ordered comparisons with NaN are false, so the filter has to ask which rows to keep. Asking
  // which rows fall below the threshold would let the NaN row through.
  EXPECT_EQ(filter_confidence({{"mid", {{0, 0, 1, 1, nan}, {0, 0, 1, 1, 0.6f}}}}, {{"mid", 0.5}}, 0.1),
            (det_dict{{"mid", {{0, 0, 1, 1, 0.6f}}}}));
}

}  // namespace
}  // namespace odp
