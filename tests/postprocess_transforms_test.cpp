/*
 * Checks the steps that change a table of detections without filtering it by score or shape:
 * scaling boxes back to the input image, widening them by a margin, and renaming classes. Each
 * step returns a new table without the classes that have no rows, and the detector versions log a
 * heading, the input and the output. The detector reads the margin argument and the rename map
 * when the step is called, so tests change them between calls. Free functions are used where
 * neither detector nor log matters.
 */
#include "postprocess/transforms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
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

std::shared_ptr<fixed_config> config() {
  return std::make_shared<fixed_config>(class_index_map{{"car", 1}}, class_confidence_map{{"car", 0.5}});
}

// The capture starts after the detector exists, and lines refers to the capture's own vector, so
// clearing it resets the capture between two calls.
class Transforms : public ::testing::Test {
 protected:
  od_pred det{config(), std::vector<std::string>{}};
  testing_support::log_capture log_;
  std::vector<std::string>& lines = log_.lines;
};

// ---- scale

struct scale_case {
  const char* what;
  double w, h;
  det row, expected;
};
void PrintTo(const scale_case& c, std::ostream* os) { *os << c.what; }


class Scale : public ::testing::TestWithParam<scale_case> {};

TEST_P(Scale, RowBackAtInputScale) {
  const scale_case& c = GetParam();
  const det_dict out = scale_results({{"car", {c.row}}}, c.w, c.h);
  EXPECT_EQ(out, (det_dict{{"car", {c.expected}}}));
}

// Coordinates are divided by the factor and cut toward zero: 100 / 1.5 = 66.7 gives 66, and -100 /
// 1.5 gives -66, where rounding down would give -67. Columns x use the first factor and columns y
// the second, so with 2.0 and 0.25 the corner 10, 10 becomes 5, 40. The score is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scale,
    ::testing::Values(
        scale_case{"half size doubles", 0.5, 0.5, {101, 51, 203, 99, 0.9f}, {202, 102, 406, 198, 0.9f}},
        scale_case{"quotients are truncated not rounded", 1.5, 1.0, {100, 10, 101, 20, 0.3f},
                   {66, 10, 67, 20, 0.3f}},
        scale_case{"truncation goes toward zero", 1.5, 1.5, {-100, -1, 10, 10, 0.3f},
                   {-66, 0, 6, 6, 0.3f}},
        scale_case{"each axis has its own factor", 2.0, 0.25, {10, 10, 20, 20, 0.5f},
                   {5, 40, 10, 80, 0.5f}}),
    testing_support::case_name{});

TEST(ScaleSign, SmallNegativeQuotientIsPlainZero) {
  const det_dict out = scale_results({{"car", {{-1, 0, 1, 1, 0.5f}}}}, 1.5, 1.0);
  // Cutting -1 / 1.5 = -0.67 toward zero gives -0.0 in floating point, which compares equal to 0.
  // The sign bit and the printed text are checked because a plain comparison could not tell the
  // two apart.
  EXPECT_FALSE(std::signbit(out.at("car")[0][X1]));
  EXPECT_EQ(dump(out), "{'car': [[0, 0, 0, 1, 0.5]]}");
}

TEST_F(Transforms, ScaleLogsThreeLinesAndLeavesOutEmptyClasses) {
  const det_dict in{{"car", {{101, 51, 203, 99, 0.9f}}}, {"bus", {}}};
  const det_dict out = det.scale_results(in, 0.5, 0.5);
  EXPECT_EQ(out.count("bus"), 0u);
  EXPECT_THAT(lines, ElementsAre("-------------- scale_results --------------", dump(in), dump(out)));
  // Without this the three lines of the first call would still be in front of those of the second.
  lines.clear();
  EXPECT_TRUE(det.scale_results({}, 0.5, 0.5).empty());
  EXPECT_THAT(lines, ElementsAre("-------------- scale_results --------------", "{}", "{}"));
}

TEST(ScaleFactors, FactorsThatAreNotPositiveNumbersAreNamed) {
  const det_dict in{{"car", {{10, 10, 20, 20, 0.5f}}}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct bad { double w, h; const char* named; };
  // Zero, negative, NaN and infinite factors must all be refused. NaN fails any comparison, and
  // infinity passes a mere test for being positive, so each needs its own case.
  for (const bad& b : {bad{0, 1, "resize_scale_w"}, bad{1, 0, "resize_scale_h"},
                       bad{-0.5, 1, "resize_scale_w"}, bad{1, nan, "resize_scale_h"},
                       bad{inf, 1, "resize_scale_w"}}) {
    try {
      scale_results(in, b.w, b.h);
      // This failure is not fatal, so the remaining factor pairs are still tried.
      ADD_FAILURE() << "no error for " << b.w << ", " << b.h;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(b.named));
    }
  }
}

// ---- output margin

TEST_F(Transforms, MarginWidensAndClipsToTheImageItself) {
  det.set_arg("bbox_out_margin", std::int64_t{10});
  // With a margin of 10 the first box would become -5, 90, 645, 485 and is clipped to 0, 90, 640,
  // 480. The limits are the width and height themselves, not 639 and 479. Height is passed before
  // width.
  const det_dict in{{"car", {{5, 100, 635, 475, 0.8f}, {20, 30, 40, 50, 0.7f}}}, {"bus", {}}};
  const det_dict out = det.add_bbox_out_margin(in, 480, 640);
  EXPECT_EQ(out, (det_dict{{"car", {{0, 90, 640, 480, 0.8f}, {10, 20, 50, 60, 0.7f}}}}));
  EXPECT_THAT(lines,
              ElementsAre("-------------- add bbox out margin --------------", dump(in), dump(out)));
}

TEST_F(Transforms, MarginIsReadAtEveryCallAndKeepsFractions) {
  const det_dict in{{"car", {{20.5f, 30, 40, 50, 0.7f}}}};
  det.set_arg("bbox_out_margin", std::int64_t{2});
  // The left edge 20.5 - 2 = 18.5 keeps its fraction; unlike scaling, this step does not cut to
  // whole numbers.
  EXPECT_EQ(det.add_bbox_out_margin(in, 480, 640), (det_dict{{"car", {{18.5f, 28, 42, 52, 0.7f}}}}));
  det.set_arg("bbox_out_margin", std::int64_t{30});
  // A margin of 30 passes the limits of a 60 x 60 image on the left, right and bottom and lands
  // exactly on 0 at the top, so the box becomes the whole image.
  EXPECT_EQ(det.add_bbox_out_margin(in, 60, 60), (det_dict{{"car", {{0, 0, 60, 60, 0.7f}}}}));
}

// ---- renaming

class renaming_detector : public od_pred {
 public:
  using od_pred::od_pred;
  class_rename_map get_rename_classes() override {
    ++calls;
    return mapping;
  }
  class_rename_map mapping;
  // Shows that the map is fetched once per table and not kept from one call to the next.
  int calls = 0;
};

class Rename : public ::testing::Test {
 protected:
  renaming_detector det{config(), std::vector<std::string>{}};
  testing_support::log_capture log_;
  std::vector<std::string>& lines = log_.lines;
  const det_rows front{{0, 0, 10, 10, 0.9f}, {1, 1, 11, 11, 0.8f}};
  const det_rows back{{50, 50, 60, 60, 0.7f}};
  const det_rows person{{1, 2, 3, 4, 0.5f}, {5, 6, 7, 8, 0.6f}, {9, 9, 19, 19, 0.7f}};
  // Members are initialised in the order of declaration, so the row lists copied into this table
  // have to stand above it.
  const det_dict table{{"car_front", front}, {"car_back", back}, {"person", person}, {"bus", {}}};
};

TEST_F(Rename, ClassesOfOneNewNameAreStackedInVisitingOrder) {
  det.mapping = {{"car_front", "car"}, {"car_back", "car"}};
  const det_dict out = det.rename_results(table);
  // The table visits car_back before car_front.
  det_rows car = back;
  car.insert(car.end(), front.begin(), front.end());
  // Rows of person have no entry in the map and keep their name and order.
  EXPECT_EQ(out, (det_dict{{"car", car}, {"person", person}}));
  EXPECT_EQ(det.calls, 1);
  EXPECT_THAT(lines, ElementsAre("-------------- rename_results --------------", dump(table), dump(out)));
}

TEST_F(Rename, EmptyOrUnrelatedMappingOnlyLeavesOutEmptyClasses) {
  const det_dict without_empty{{"car_front", front}, {"car_back", back}, {"person", person}};
  EXPECT_EQ(det.rename_results(table), without_empty);
  // Neither entry has an effect: truck is not in the table, and bus has no rows, so coach must not
  // appear as an empty class.
  det.mapping = {{"truck", "car"}, {"bus", "coach"}};
  EXPECT_EQ(det.rename_results(table), without_empty);
  EXPECT_EQ(det.calls, 2);
  od_pred plain(config(), std::vector<std::string>{});
  EXPECT_TRUE(plain.get_rename_classes().empty());
  EXPECT_EQ(plain.rename_results(table), without_empty);
}

TEST_F(Rename, NewNameOfAnExistingClassKeepsBothSetsOfRows) {
  // car_front becomes person: the rows of both survive, in visiting order.
  det.mapping = {{"car_front", "person"}};
  const det_dict out = det.rename_results(table);
  // The table visits car_front before person, so the renamed rows come first even though person
  // already had its own.
  det_rows merged = front;
  merged.insert(merged.end(), person.begin(), person.end());
  EXPECT_EQ(out, (det_dict{{"car_back", back}, {"person", merged}}));
}

TEST(TransformFunctions, InputsAreNotChanged) {
  // The three calls below would each alter this table if they worked in place: by dividing
  // coordinates, by widening boxes, and by moving the rows of a into b.
  const det_dict in{{"a", {{10, 10, 20, 20, 0.5f}}}, {"b", {{0, 0, 5, 5, 0.1f}}}, {"c", {}}};
  const det_dict copy = in;
  scale_results(in, 1.5, 0.5);
  add_bbox_out_margin(in, 10, 15, 15);
  rename_results(in, {{"a", "b"}});
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace odp
