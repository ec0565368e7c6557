/*
 * Checks how overlapping boxes are fused, from the step for one pair up to whole tables and two
 * separate lists. The pair step answers with two optional rows: both present means no merge, one
 * present is the merged row, and its slot tells which side it belongs to. The workers scan pairs,
 * and after a merge they put the new row at the end of its list and scan again until a scan finds
 * nothing to merge. The last tests override the pair step and the worker in derived detectors to
 * show that the table methods call them through the object.
 */
#include "postprocess/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include <od_pred/od_pred.h>
#include "fixed_config.h"
#include "log_capture.h"

namespace odp {
namespace {

using ::testing::ElementsAre;
using testing_support::fixed_config;

std::shared_ptr<fixed_config> config() {
  return std::make_shared<fixed_config>(class_index_map{{"a", 1}, {"b", 2}},
                                        class_confidence_map{{"a", 0.5}, {"b", 0.5}});
}

class Merge : public ::testing::Test {
 protected:
  // No arguments are passed, so the tests run on the detector's defaults. As the detector comes
  // before the capture, lines holds just what the test body causes.
  od_pred det{config(), std::vector<std::string>{}};
  testing_support::log_capture log_;
  std::vector<std::string>& lines = log_.lines;
};

// ---- the pairwise step

struct merge_det_case {
  const char* what;
  det det1, det2;
  std::string out_conf;
  double iou_thresh;
  // An empty slot means that the row on that side was absorbed into the other one.
  det_pair expected;
};
void PrintTo(const merge_det_case& c, std::ostream* os) { *os << c.what; }


class MergeDet : public ::testing::TestWithParam<merge_det_case> {};

TEST_P(MergeDet, OutcomeOfThePair) {
  const merge_det_case& c = GetParam();
  od_pred det(config(), std::vector<std::string>{});
  const det_pair got = det.merge_det(c.det1, c.det2, c.out_conf, c.iou_thresh);
  // These two checks must be fatal: below them the expected optionals are dereferenced whenever
  // the result has a value, which is undefined if the expected one is empty.
  ASSERT_EQ(got.first.has_value(), c.expected.first.has_value());
  ASSERT_EQ(got.second.has_value(), c.expected.second.has_value());
  if (got.first) {
    EXPECT_EQ(*got.first, *c.expected.first);
  }
  if (got.second) {
    EXPECT_EQ(*got.second, *c.expected.second);
  }
}

// A and B share 20 x 20 = 400 of a joint area of 1600 + 1600 - 400 = 2800, an overlap of about
// 0.14. They therefore merge at threshold 0 and stay apart at 0.5; the merged box is the hull 10,
// 10, 70, 70.
const det A{10, 10, 50, 50, 0.9f}, B{30, 30, 70, 70, 0.8f};

// The merged row takes the slot of the higher score, and on a tie the second slot. SUM adds the
// scores and caps them at 1, so 0.9 + 0.8 gives 1.0; the match is case-sensitive, and "sum" gives
// the larger score instead. The overlap must be strictly above the threshold, which is why boxes
// that just touch, with overlap 0, stay apart at threshold 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeDet,
    ::testing::Values(
        merge_det_case{"higher first score goes first", A, B, "MAX", 0.0,
                       {det{10, 10, 70, 70, 0.9f}, std::nullopt}},
        merge_det_case{"higher second score goes second", B, A, "MAX", 0.0,
                       {std::nullopt, det{10, 10, 70, 70, 0.9f}}},
        merge_det_case{"equal scores go second", {0, 0, 10, 10, 0.6f}, {2, 2, 12, 12, 0.6f},
                       "MAX", 0.0, {std::nullopt, det{0, 0, 12, 12, 0.6f}}},
        merge_det_case{"SUM is capped at one", A, B, "SUM", 0.0,
                       {det{10, 10, 70, 70, 1.0f}, std::nullopt}},
        merge_det_case{"SUM below one is the sum", {0, 0, 10, 10, 0.3f}, {2, 2, 12, 12, 0.4f},
                       "SUM", 0.0, {std::nullopt, det{0, 0, 12, 12, 0.3f + 0.4f}}},
        merge_det_case{"lower case sum is the larger score", {0, 0, 10, 10, 0.3f},
                       {2, 2, 12, 12, 0.4f}, "sum", 0.0, {std::nullopt, det{0, 0, 12, 12, 0.4f}}},
        merge_det_case{"lower case max is the larger score", A, B, "max", 0.0,
                       {det{10, 10, 70, 70, 0.9f}, std::nullopt}},
        // Overlap of (0,0,10,10) and (0,0,10,5) is exactly 0.5.
        merge_det_case{"overlap equal to the threshold does not merge", {0, 0, 10, 10, 0.9f},
                       {0, 0, 10, 5, 0.8f}, "MAX", 0.5,
                       {det{0, 0, 10, 10, 0.9f}, det{0, 0, 10, 5, 0.8f}}},
        merge_det_case{"overlap just above the threshold merges", {0, 0, 10, 10, 0.9f},
                       {0, 0, 10, 5, 0.8f}, "MAX", 0.49, {det{0, 0, 10, 10, 0.9f}, std::nullopt}},
        merge_det_case{"touching boxes stay apart at threshold zero", {0, 0, 10, 10, 0.9f},
                       {10, 0, 20, 10, 0.8f}, "MAX", 0.0,
                       {det{0, 0, 10, 10, 0.9f}, det{10, 0, 20, 10, 0.8f}}}),
    testing_support::case_name{});

TEST(MergeDetSum, SumOfExactlyOneIsKept) {
  const det_pair got = merge_det({0, 0, 10, 10, 0.5f}, {2, 2, 12, 12, 0.5f}, "SUM", 0.0);
  // Both scores are 0.5, so the tie rule puts the merged row into the second slot. The check is
  // fatal because the next line dereferences it.
  ASSERT_TRUE(got.second);
  EXPECT_EQ((*got.second)[SCORE], 1.0f);
}

// ---- merging inside one class

struct same_class_case {
  const char* what;
  det_rows input;
  det_rows expected;
  // Being last and having a default lets most cases leave the threshold out and merge on any
  // positive overlap.
  double iou_thresh = 0.0;
};
void PrintTo(const same_class_case& c, std::ostream* os) { *os << c.what; }


class SameClassWorker : public ::testing::TestWithParam<same_class_case> {};

TEST_P(SameClassWorker, RowsLeftAfterTheScans) {
  const same_class_case& c = GetParam();
  od_pred det(config(), std::vector<std::string>{});
  // The worker is called directly, without the table method, so its handling of zero and one row
  // can be tested too.
  EXPECT_EQ(det._do_merge_same_class_dets(c.input, "MAX", c.iou_thresh), c.expected);
}

// R0 and R2 overlap in a 5 x 5 corner, while R1 lies far from both.
const det R0{0, 0, 10, 10, 0.5f}, R1{100, 100, 110, 110, 0.6f}, R2{5, 5, 15, 15, 0.7f};

// Row order is part of the contract: in R0, R1, R2 the first and last merge, R1 stays in front and
// the merged row follows it. In the chain case the first two boxes give 0 to 18 across, which now
// overlaps the third box starting at 16, and the result spans 0 to 26 with the top score 0.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameClassWorker,
    ::testing::Values(
        same_class_case{"two overlapping rows become one", {A, B}, {{10, 10, 70, 70, 0.9f}}},
        same_class_case{"unmerged rows first then the merged row", {R0, R1, R2},
                        {R1, {0, 0, 15, 15, 0.7f}}},
        same_class_case{"identical rows never merge", {R0, R0}, {R0, R0}},
        // R2 meets the first copy of R0 first; the merged row then covers
        // the second copy and takes it in.
        same_class_case{"a third row merges with one copy then the other", {R0, R0, R2},
                        {{0, 0, 15, 15, 0.7f}}},
        // A overlaps B, B overlaps C, A and C do not: A+B is found first and
        // then reaches C.
        same_class_case{"first merge in scan order decides",
                        {{0, 0, 10, 10, 0.9f}, {8, 0, 18, 10, 0.5f}, {16, 0, 26, 10, 0.6f}},
                        {{0, 0, 26, 10, 0.9f}}},
        same_class_case{"threshold keeps weak overlaps apart", {A, B}, {A, B}, 0.5},
        same_class_case{"one row is returned as it is", {R0}, {R0}},
        same_class_case{"no rows", {}, {}}),
    testing_support::case_name{});

TEST(SameClassWorkerScan, TestsEveryOrderedPairSkippingEqualRowsInScanOrder) {
  std::vector<std::pair<float, float>> seen;  // x1 of both rows
  const det_rows rows{{0, 0, 1, 1, 0.1f}, {10, 0, 11, 1, 0.2f}, {0, 0, 1, 1, 0.1f},
                      {20, 0, 21, 1, 0.3f}};
  // Returning both rows means no merge, so exactly one full scan runs and the recorded pairs show
  // its order.
  const det_rows out = _do_merge_same_class_dets(rows, [&](const det& a, const det& b) {
    seen.emplace_back(a[X1], b[X1]);
    return det_pair{a, b};
  });
  EXPECT_EQ(out, rows);
  using p = std::pair<float, float>;
  // Rows 0 and 2 are equal in value, so each skips the other as well as itself. That leaves 2 + 3
  // + 2 + 3 = 10 calls. The pairs are ordered: 0 with 10 and 10 with 0 are both tried.
  EXPECT_THAT(seen, ElementsAre(p{0, 10}, p{0, 20},            // i = 0 (skips 0 and 2)
                                p{10, 0}, p{10, 0}, p{10, 20},  // i = 1
                                p{0, 10}, p{0, 20},            // i = 2
                                p{20, 0}, p{20, 10}, p{20, 0})); // i = 3
}

TEST(SameClassWorkerScan, AfterAMergeTheScanStartsOverOnTheNewList) {
  std::vector<std::pair<float, float>> seen;
  const det_rows rows{{0, 0, 1, 1, 0.1f}, {10, 0, 11, 1, 0.2f}, {20, 0, 21, 1, 0.3f}};
  // Fuses only the pair (x1 = 10, x1 = 20), into a row at x1 = 30.
  const det_rows out = _do_merge_same_class_dets(rows, [&](const det& a, const det& b) {
    seen.emplace_back(a[X1], b[X1]);
    // Filling the second slot alone reports a merge, so both input rows leave the list and the row
    // at 30 joins its end.
    if (a[X1] == 10 && b[X1] == 20) return det_pair{std::nullopt, det{30, 0, 31, 1, 0.3f}};
    return det_pair{a, b};
  });
  EXPECT_EQ(out, (det_rows{{0, 0, 1, 1, 0.1f}, {30, 0, 31, 1, 0.3f}}));
  using p = std::pair<float, float>;
  // The first scan breaks off at the merge, so 20 is never tried as the first row of a pair. The
  // second scan sees the new list of 0 and 30, finds nothing in either order and ends the work.
  EXPECT_THAT(seen, ElementsAre(p{0, 10}, p{0, 20}, p{10, 0}, p{10, 20},  // first scan
                                p{0, 30}, p{30, 0}));                     // second scan
}

TEST(SameClassWorkerScan, RowsWithNaNScoresEndTheWork) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN row equals itself, so it is never paired with itself; with an
  // overlapping row it merges like any other.
  const det_rows twins{{0, 0, 10, 10, nan}, {0, 0, 10, 10, nan}};
  // The two rows are equal including their NaN scores, so they count as identical and are not
  // merged although they cover each other fully.
  EXPECT_EQ(_do_merge_same_class_dets(twins, [](const det& a, const det& b) {
              return merge_det(a, b, "MAX", 0.0);
            }).size(),
            2u);
  // The first two rows merge and the third is far away, so the untouched row comes first and the
  // merged one second.
  const det_rows out = _do_merge_same_class_dets(
      {{0, 0, 10, 10, nan}, {2, 2, 12, 12, 0.5f}, {100, 100, 110, 110, nan}},
      [](const det& a, const det& b) { return merge_det(a, b, "MAX", 0.0); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][X1], 100);
  // Just the four coordinates are compared, because a NaN in the score would make an equality of
  // plain floats fail.
  EXPECT_EQ((std::array<float, 4>{out[1][0], out[1][1], out[1][2], out[1][3]}),
            (std::array<float, 4>{0, 0, 12, 12}));
}

TEST_F(Merge, SameClassTableLogsEachMergedClass) {
  // Class a has two overlapping rows and is merged. Class b has a single row, which is passed on
  // without log lines, and the empty class c is left out.
  const det_dict in{{"a", {A, B}}, {"b", {R0}}, {"c", {}}};
  const det_dict out = det.merge_same_class_dets(in);
  EXPECT_EQ(out, (det_dict{{"a", {{10, 10, 70, 70, 0.9f}}}, {"b", {R0}}}));
  EXPECT_THAT(lines, ElementsAre("-------------- merge_same_class_dets --------------", dump(in),
                                 "##### a: merge boxes", dump(in.at("a")), ">>>>>",
                                 dump(out.at("a")), "<<<<< -1"));
}

TEST_F(Merge, SameClassCountChangeIsASignedWholeNumber) {
  // R0 merges with R2, and R1 with the box at 102, so 4 rows become 2 and the last line shows -2.
  const det_dict out = det.merge_same_class_dets({{"a", {R0, R1, R2, {102, 102, 112, 112, 0.1f}}}});
  EXPECT_EQ(out.at("a").size(), 2u);
  EXPECT_EQ(lines.back(), "<<<<< -2");
}

TEST_F(Merge, SameClassWithoutMergeShowsZero) {
  // Two rows are enough for the class to be worked on and logged even though they do not overlap;
  // the zero carries no sign.
  det.merge_same_class_dets({{"a", {R0, R1}}});
  EXPECT_EQ(lines.back(), "<<<<< 0");
}

TEST_F(Merge, SameClassEmptyTableLogsOnlyTheStartLines) {
  EXPECT_TRUE(det.merge_same_class_dets({}).empty());
  EXPECT_THAT(lines, ElementsAre("-------------- merge_same_class_dets --------------", "{}"));
}

TEST_F(Merge, MergeResultsReturnsItsInputAndLogsNothing) {
  const det_dict in{{"a", {A, B}}, {"b", {}}};
  // The base version is a pass-through: A and B overlap and still come back as two rows, and the
  // empty class stays.
  EXPECT_EQ(det.merge_results(in), in);
  EXPECT_TRUE(lines.empty());
}

// ---- merging across two lists

TEST_F(Merge, DiffClassEqualScoresSendTheMergedRowToListTwo) {
  // On equal scores the pair step fills the second slot, so the row leaves list one and replaces
  // the one in list two. The counts change from 1 to 0 and from 1 to 1, logged as "-1, 0".
  const det_rows l1{{0, 0, 10, 10, 0.9f}}, l2{{2, 2, 12, 12, 0.9f}};
  const det_rows_pair out = det.merge_diff_class_dets(l1, l2);
  EXPECT_TRUE(out.first.empty());
  EXPECT_EQ(out.second, (det_rows{{0, 0, 12, 12, 0.9f}}));
  EXPECT_THAT(lines, ElementsAre(dump(l1), dump(l2), ">>>>>", "[]", dump(out.second),
                                 "<<<<< -1, 0"));
}

TEST_F(Merge, DiffClassHigherScoreKeepsTheMergedRowAndScansAgain) {
  // The merged row of list 1 then reaches the second row of list 2.
  const det_rows l1{{0, 0, 10, 10, 0.9f}, {200, 200, 210, 210, 0.5f}};
  // The box from 0 to 10 overlaps the one from 5 to 15 and grows to 0 to 15, which reaches the box
  // starting at 13 and grows to 0 to 23. With SUM the score hits the cap of 1.0 at the first merge
  // and so stays above the 0.4 of the next row, keeping the merged row in list one.
  const det_rows l2{{5, 0, 15, 10, 0.3f}, {13, 0, 23, 10, 0.4f}, {300, 0, 310, 10, 0.2f}};
  const det_rows_pair out = det.merge_diff_class_dets(l1, l2, "SUM");
  // The merged row goes to the end of its list, behind the row at 200 that took no part.
  EXPECT_EQ(out.first, (det_rows{{200, 200, 210, 210, 0.5f}, {0, 0, 23, 10, 1.0f}}));
  EXPECT_EQ(out.second, (det_rows{{300, 0, 310, 10, 0.2f}}));
  EXPECT_EQ(lines.back(), "<<<<< 0, -2");
}

TEST_F(Merge, DiffClassIdenticalRowsMergeIntoListTwo) {
  // Equal rows are skipped inside one class, but across two lists they are merged like any other
  // overlapping pair.
  const det_rows_pair out = det.merge_diff_class_dets({R0}, {R0});
  EXPECT_TRUE(out.first.empty());
  EXPECT_EQ(out.second, (det_rows{R0}));
}

TEST_F(Merge, DiffClassWithAnEmptyListReturnsBothUnchanged) {
  const det_rows l2{R0, R1};
  const det_rows_pair out = det.merge_diff_class_dets({}, l2);
  EXPECT_TRUE(out.first.empty());
  EXPECT_EQ(out.second, l2);
  // The log block is written even when there is nothing to pair.
  EXPECT_THAT(lines, ElementsAre("[]", dump(l2), ">>>>>", "[]", dump(l2), "<<<<< 0, 0"));
}

// ---- every call goes through the object

class recording_detector : public od_pred {
 public:
  using od_pred::od_pred;
  // The result ignores overlap and threshold, so a merge of boxes that do not touch proves that
  // this override was called.
  det_pair merge_det(const det& d1, const det& d2, const std::string& out_conf,
                     double iou_thresh) override {
    merge_calls.push_back(fmt::format("{}/{} {} {}", d1[X1], d2[X1], out_conf, iou_thresh));
    // Fuses every pair into a box that keeps the first row's position.
    return {std::nullopt, det{d1[X1], d1[Y1], d1[X2], d1[Y2], 1.0f}};
  }
  det_rows _do_merge_same_class_dets(const det_rows& dets, const std::string& out_conf,
                                     double iou_thresh) override {
    worker_calls.push_back(fmt::format("{} {} {}", dets.size(), out_conf, iou_thresh));
    // Handing over to the base worker keeps the real scan running, and that scan then calls the
    // overridden pair step.
    return od_pred::_do_merge_same_class_dets(dets, out_conf, iou_thresh);
  }
  std::vector<std::string> merge_calls, worker_calls;
};

TEST(MergeThroughTheObject, SameClassWorkerAndPairStepAreTheDerivedOnes) {
  recording_detector det(config(), std::vector<std::string>{});
  // Far-apart rows that the detector's own step would keep apart.
  const det_dict out = det.merge_same_class_dets(
      {{"a", {{0, 0, 1, 1, 0.1f}, {50, 0, 51, 1, 0.2f}}}, {"b", {R1}}, {"c", {}}}, 0.25);
  // One entry shows that classes with fewer than two rows do not reach the worker. "MAX" comes
  // from the table method itself, as the call passes just the threshold.
  EXPECT_EQ(det.worker_calls, std::vector<std::string>{"2 MAX 0.25"});
  EXPECT_EQ(det.merge_calls, std::vector<std::string>{"0/50 MAX 0.25"});
  EXPECT_EQ(out.at("a"), (det_rows{{0, 0, 1, 1, 1.0f}}));
}

TEST(MergeThroughTheObject, DiffClassWorkerUsesTheDerivedPairStep) {
  recording_detector det(config(), std::vector<std::string>{});
  const det_rows_pair out =
      det.merge_diff_class_dets({{0, 0, 1, 1, 0.1f}}, {{50, 0, 51, 1, 0.2f}}, "SUM", 0.5);
  // The mode and the threshold given by the caller must reach the pair step unchanged. One call is
  // enough, since the fused pair leaves list one empty.
  EXPECT_EQ(det.merge_calls, std::vector<std::string>{"0/50 SUM 0.5"});
  EXPECT_TRUE(out.first.empty());
  EXPECT_EQ(out.second, (det_rows{{0, 0, 1, 1, 1.0f}}));
}

// A derived worker replaces the whole same-class merge of every class with
// at least two rows.
class fixed_worker_detector : public od_pred {
 public:
  using od_pred::od_pred;
  det_rows _do_merge_same_class_dets(const det_rows&, const std::string&, double) override {
    return {R1};
  }
};

TEST(MergeThroughTheObject, TableMergeUsesTheDerivedWorker) {
  fixed_worker_detector det(config(), std::vector<std::string>{});
  // R1 is not among the input rows, so it can come from the derived worker alone; class b has one
  // row and keeps R0.
  EXPECT_EQ(det.merge_same_class_dets({{"a", {R0, R2}}, {"b", {R0}}}),
            (det_dict{{"a", {R1}}, {"b", {R0}}}));
}

}  // namespace
}  // namespace odp
