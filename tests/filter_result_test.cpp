/*
 * Feeds hand-made score and box matrices to filter_result and compares the returned table, rows
 * grouped by class name, with results worked out by hand. Class index k selects score column k and
 * the four box columns from 4k on, and a lookup turns the index into the table's key. The fixture
 * captures the log for as long as a test runs, so its tests can also check the line logged for
 * each class. One test goes through the detector's own method to see that its options and class
 * names are used. The last one compares the tables made without and with the log capture on random
 * clustered data.
 */
#include "pipeline/filter_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include "fixed_config.h"

namespace odp {
namespace {

// Hand-made network output: R regions, K classes.
struct raw_output {
  // One row per region; cells that a test does not set hold score 0 and a box of zeros.
  cv::Mat scores, boxes;
  raw_output(int regions, int classes)
      : scores(regions, classes, CV_32F, cv::Scalar(0)), boxes(regions, 4 * classes, CV_32F, cv::Scalar(0)) {}
  // Class k owns the box columns 4k to 4k + 3, so k = 1 writes columns 4 to 7.
  void set(int r, int k, std::array<float, 4> box, float score) {
    for (int i = 0; i < 4; ++i) boxes.at<float>(r, 4 * k + i) = box[i];
    scores.at<float>(r, k) = score;
  }
};

class FilterResult : public ::testing::Test {
 protected:
  det_dict run(const raw_output& out, std::vector<std::int64_t> idxes, double nms = 0.3, double conf = 0.5) {
    return filter_result(out.scores, out.boxes, idxes, [this](std::int64_t i) -> std::optional<std::string> {
      auto it = names.find(i);
      if (it == names.end()) return std::nullopt;
      return it->second;
    }, nms, conf);
  }
  // Not const, so a test can add a class before it calls run(); an index without an entry gives
  // the lookup's nullopt.
  std::map<std::int64_t, std::string> names{{1, "car"}, {2, "person"}, {3, "dog"}};
  testing_support::log_capture log_;
  // Bound to a member of log_, which therefore has to be declared before it.
  std::vector<std::string>& lines = log_.lines;
};

TEST_F(FilterResult, RowsFollowTheSuppressionOrderAndThresholdKeepsEquality) {
  // Boxes include their end pixels, so rows 1 and 2 are 21 x 21 and share 20 x 21: 420 / (441 +
  // 441 - 420) is about 0.91, above the 0.3 limit. Three rows survive the suppression and two of
  // them reach 0.5, hence "2/3" in the log line.
  raw_output out(4, 3);
  out.set(0, 1, {0, 0, 9, 9}, 0.5f);      // equal to conf_thresh: stays
  out.set(1, 1, {100, 0, 120, 20}, 0.9f); // best: first
  out.set(2, 1, {101, 0, 121, 20}, 0.8f); // overlaps row 1: suppressed
  out.set(3, 1, {200, 0, 220, 20}, 0.4f); // below conf_thresh
  const det_dict t = run(out, {1});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.at("car"), (det_rows{{100, 0, 120, 20, 0.9f}, {0, 0, 9, 9, 0.5f}}));
  EXPECT_THAT(lines, ::testing::ElementsAre("-------------- filter_result --------------",
                                            "car max conf 0.9, 2/3 >= base_conf 0.5"));
}

TEST_F(FilterResult, ClassesAreDecodedIndependentlyAndUnnamedColumnsAreNotRead) {
  raw_output out(2, 4);
  out.set(0, 1, {0, 0, 10, 10}, 0.9f);
  out.set(1, 1, {50, 50, 60, 60}, 0.1f);
  out.set(0, 2, {0, 0, 10, 10}, 0.2f);
  out.set(1, 2, {50, 50, 60, 60}, 0.7f);
  out.set(0, 3, {5, 5, 9, 9}, 0.99f);  // class 3 is in the network but not asked for
  const det_dict t = run(out, {1, 2});
  EXPECT_EQ(t.at("car"), (det_rows{{0, 0, 10, 10, 0.9f}}));
  EXPECT_EQ(t.at("person"), (det_rows{{50, 50, 60, 60, 0.7f}}));
  EXPECT_EQ(t.count("dog"), 0u);
}

// Neither box overlaps the other, so both survive and count in "0/2", but a class with no row left
// gets no entry in the table.
TEST_F(FilterResult, ClassBelowThresholdIsAbsentButLogged) {
  raw_output out(2, 3);
  out.set(0, 2, {0, 0, 10, 10}, 0.3f);
  out.set(1, 2, {50, 50, 60, 60}, 0.2f);
  const det_dict t = run(out, {2});
  EXPECT_TRUE(t.empty());
  EXPECT_THAT(lines, ::testing::Contains("person max conf 0.3, 0/2 >= base_conf 0.5"));
}

TEST_F(FilterResult, ZeroThresholdKeepsEverySurvivorOfTheSuppression) {
  raw_output out(3, 2);
  out.set(0, 1, {0, 0, 10, 10}, 0.0f);
  // With equal scores the earlier row wins.
  out.set(1, 1, {0, 0, 10, 10}, 0.0f);  // duplicate of row 0: suppressed
  out.set(2, 1, {40, 0, 50, 10}, 0.0f);
  const det_dict t = run(out, {1}, 0.3, 0.0);
  EXPECT_EQ(t.at("car"), (det_rows{{0, 0, 10, 10, 0}, {40, 0, 50, 10, 0}}));
}

TEST_F(FilterResult, NoRegionsGiveAnEmptyTableWithMaxConfZero) {
  raw_output out(0, 3);
  EXPECT_TRUE(run(out, {1, 2}).empty());
  EXPECT_THAT(lines, ::testing::ElementsAre("-------------- filter_result --------------",
                                            "car max conf 0, 0/0 >= base_conf 0.5",
                                            "person max conf 0, 0/0 >= base_conf 0.5"));
}

TEST_F(FilterResult, IndexOutsideTheScoreColumnsNamesTheClassAndK) {
  raw_output out(2, 3);
  // Naming index 7 lets the lookup succeed, so the error comes from the column check: three score
  // columns allow the indexes 0 to 2.
  names[7] = "bus";
  try {
    run(out, {1, 7});
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'bus'"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("K = 3"));
  }
}

TEST_F(FilterResult, InputsAreNotChanged) {
  raw_output out(3, 2);
  out.set(0, 1, {0, 0, 10, 10}, 0.9f);
  out.set(1, 1, {0, 0, 10, 10}, 0.8f);
  // Clones are needed because copies of a cv::Mat share their pixels and would show a change on
  // both sides.
  const cv::Mat scores = out.scores.clone(), boxes = out.boxes.clone();
  run(out, {1});
  EXPECT_EQ(cv::norm(scores, out.scores, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(boxes, out.boxes, cv::NORM_INF), 0.0);
}

// The detector's method reads its options and class names.
std::shared_ptr<testing_support::fixed_config> person_and_car() {
  return std::make_shared<testing_support::fixed_config>(
      class_index_map{{"person", 2}, {"car", 1}}, class_confidence_map{{"person", 0.5}, {"car", 0.5}});
}

TEST_F(FilterResult, DetectorMethodUsesItsOptionsAndClasses) {
  // The options differ from the defaults of run(): under a limit of 0.5 both "car" rows would be
  // gone. The 0.5 confidences of the configuration do not raise the limit here.
  od_pred det(person_and_car(),
              std::vector<std::string>{"--conf_thresh", "0.25", "--nms_thresh", "0.5"});
  raw_output out(2, 3);
  out.set(0, 1, {0, 0, 9, 9}, 0.3f);
  // 10 x 5 pixels inside 10 x 10 give 50 / 100 = 0.5.
  out.set(1, 1, {0, 0, 9, 4}, 0.26f);  // overlap 0.5: not above nms_thresh, kept
  out.set(0, 2, {0, 0, 9, 9}, 0.2f);
  const det_dict t = det.filter_result(out.scores, out.boxes);
  EXPECT_EQ(t.at("car"), (det_rows{{0, 0, 9, 9, 0.3f}, {0, 0, 9, 4, 0.26f}}));
  EXPECT_EQ(t.count("person"), 0u);
}

// Without debug logging the suppression sees only the rows at or above the
// threshold; the table must be the one decoded with the debug line's full
// count, on clustered boxes with shared scores (some equal to the
// threshold) and NaN scores.
struct decode_case {
  double nms, conf;
};

raw_output clustered_output(unsigned seed) {
  cv::RNG rng(seed);
  raw_output out(300, 4);
  for (int r = 0; r < 300; ++r)
    for (int k = 0; k < 4; ++k) {
      const float cx = 50.0f + 120.0f * static_cast<float>(rng.uniform(0, 5));
      const float cy = 50.0f + 90.0f * static_cast<float>(rng.uniform(0, 4));
      const float w = rng.uniform(10.0f, 90.0f), h = rng.uniform(10.0f, 90.0f);
      float score = static_cast<float>(rng.uniform(0, 20)) / 20.0f;
      if (rng.uniform(0, 13) == 0) score = std::nanf("");
      out.set(r, k, {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}, score);
    }
  return out;
}

TEST(FilterResultWithoutDebugLog, KeepsTheRowsOfTheFullySuppressedTable) {
  // The pairs include the extremes: an nms limit of 1.0, which no overlap can exceed, a negative
  // confidence limit, and 1.5, which no score reaches.
  const std::vector<decode_case> cases{{0.01, 0.1}, {0.3, 0.5}, {0.7, 0.0}, {1.0, 0.25},
                                       {0.5, -1.0}, {0.3, 0.95}, {0.3, 1.5}, {0.0, 0.5}};
  const std::map<std::int64_t, std::string> names{{1, "a"}, {2, "b"}, {3, "c"}};
  const auto lookup = [&](std::int64_t i) -> std::optional<std::string> { return names.at(i); };
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const raw_output out = clustered_output(seed);
    for (const decode_case& c : cases) {
      // If debug logging were already on, both calls would take the same path and the comparison
      // would prove nothing.
      ASSERT_FALSE(log::enabled(log::level::debug));
      const det_dict quiet = filter_result(out.scores, out.boxes, {1, 2, 3}, lookup, c.nms, c.conf);
      det_dict logged;
      {
        // The inner block ends the capture before the next case makes its quiet call.
        testing_support::log_capture log;
        logged = filter_result(out.scores, out.boxes, {1, 2, 3}, lookup, c.nms, c.conf);
      }
      EXPECT_EQ(quiet, logged) << "seed " << seed << ", nms " << c.nms << ", conf " << c.conf;
      // Two empty tables would compare equal, so a limit within reach must also leave rows.
      if (c.conf <= 1.0) {
        EXPECT_FALSE(logged.empty()) << "conf " << c.conf;
      }
    }
  }
}

}  // namespace
}  // namespace odp
