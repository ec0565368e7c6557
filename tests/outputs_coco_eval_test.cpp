// COCO's figures of the evaluation (AP@[0.5:0.95], AP@0.75) on small
// tables computed by hand; tests/eval_figures_test.py checks them against
// an independent evaluator on the sample model's runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "outputs/exports/coco_eval.h"
#include "outputs/exports/evaluation.h"

namespace odp {
namespace {

gt_object obj(double x1, double y1, double x2, double y2, bool difficult = false) {
  return {"a", x1, y1, x2, y2, difficult};
}

TEST(CocoEval, ThresholdsAreCocosTen) {
  EXPECT_DOUBLE_EQ(coco_iou_threshold(0), 0.5);
  EXPECT_DOUBLE_EQ(coco_iou_threshold(coco_threshold_075), 0.75);
  EXPECT_DOUBLE_EQ(coco_iou_threshold(coco_thresholds - 1), 0.95);
}

TEST(CocoEval, HundredAndOnePointInterpolation) {
  // Precision made monotone from the right: 1, 2/3, 2/3. Recall points
  // 0 .. 0.33 (34) read 1, 0.34 .. 0.66 (33) read 2/3, 0.67 .. 1 (34) none.
  EXPECT_NEAR(average_precision_101({1.0, 0.5, 2.0 / 3}, {1.0 / 3, 1.0 / 3, 2.0 / 3}),
              (34 + 33 * 2.0 / 3) / 101, 1e-12);
  EXPECT_DOUBLE_EQ(average_precision_101({1.0}, {1.0}), 1.0);
  EXPECT_DOUBLE_EQ(average_precision_101({}, {}), 0.0);
  // Recall 0.5 reaches the points 0 .. 0.5: 51 of 101.
  EXPECT_NEAR(average_precision_101({1.0}, {0.5}), 51.0 / 101, 1e-12);
}

struct coco_case {
  std::string what;
  std::vector<gt_object> truth;
  det_rows dets;
  double ap_coco, ap75, ap_voc;
};

void PrintTo(const coco_case& c, std::ostream* os) { *os << c.what; }

class CocoFigures : public ::testing::TestWithParam<coco_case> {};

TEST_P(CocoFigures, OfOneImage) {
  const coco_case& c = GetParam();
  evaluation e({"a"});
  e.add_image(c.truth, {{"a", c.dets}});
  const eval_result r = e.result();
  const class_eval& a = r.classes.at(0);
  ASSERT_TRUE(a.ap_coco && a.ap75 && a.ap);
  EXPECT_NEAR(*a.ap_coco, c.ap_coco, 1e-12);
  EXPECT_NEAR(*a.ap75, c.ap75, 1e-12);
  EXPECT_NEAR(*a.ap, c.ap_voc, 1e-12) << "the VOC AP";
  EXPECT_NEAR(*r.map_coco, c.ap_coco, 1e-12);
  EXPECT_NEAR(*r.map75, c.ap75, 1e-12);
}

det_rows misses_then_hit(int misses) {
  det_rows out(static_cast<std::size_t>(misses), det{100, 100, 109, 109, 0.9f});
  out.push_back({0, 0, 9, 9, 0.1f});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CocoFigures,
    ::testing::Values(
        // IoU 0.9 reaches the thresholds 0.5 .. 0.9: nine of ten.
        coco_case{"iou 0.9 counts at nine thresholds", {obj(0, 0, 9, 9)},
                  {{0, 0, 9, 8, 0.9f}}, 0.9, 1.0, 1.0},
        coco_case{"iou 0.8 counts at seven", {obj(0, 0, 9, 9)}, {{0, 0, 9, 7, 0.9f}}, 0.7, 1.0,
                  1.0},
        coco_case{"iou 0.7 misses 0.75", {obj(0, 0, 9, 9)}, {{0, 0, 9, 6, 0.9f}}, 0.5, 0.0, 1.0},
        // The second detection overlaps the taken object most (2/3) and the
        // other one by 7/13: VOC calls it a duplicate, COCO gives it the free
        // object at 0.5 only. Above 0.5 it is a false positive: precision
        // 1, 1/2 at recall 1/2 reads 51 of the 101 points.
        coco_case{"a free object where VOC sees a duplicate",
                  {obj(0, 0, 9, 9), obj(0, 5, 9, 14)},
                  {{0, 0, 9, 9, 0.9f}, {0, 2, 9, 11, 0.8f}},
                  (1 + 9 * 51.0 / 101) / 10, 51.0 / 101, 0.5},
        // A detection on a difficult object only is left out.
        coco_case{"a difficult object counts neither way",
                  {obj(0, 0, 9, 9, true), obj(50, 50, 59, 59)},
                  {{0, 0, 9, 9, 0.9f}, {50, 50, 59, 59, 0.5f}}, 1.0, 1.0, 1.0},
        // Overlapping an object that counts (0.9) and a difficult one (1):
        // it takes the one that counts while it can (0.5 .. 0.9), at 0.95
        // only the difficult one and is left out, so no detection counts.
        coco_case{"an object that counts before a difficult one",
                  {obj(0, 0, 9, 8, true), obj(0, 0, 9, 9)}, {{0, 0, 9, 8, 0.9f}}, 0.9, 1.0,
                  0.0},
        // At most 100 detections per image and class: the 101st, the one
        // on the object, is not looked at; the 100th is, at precision 1/100.
        coco_case{"the 101st detection is not matched", {obj(0, 0, 9, 9)}, misses_then_hit(100),
                  0.0, 0.0, 1.0 / 101},
        coco_case{"the 100th detection is", {obj(0, 0, 9, 9)}, misses_then_hit(99), 0.01, 0.01,
                  0.01}),
    testing_support::case_name{});

TEST(CocoEval, ClassesWithoutObjectsHaveNoFiguresAndTheTextFollowsTheVocLines) {
  evaluation e({"a", "b"});
  e.add_image({obj(0, 0, 9, 9)}, {{"a", {{0, 0, 9, 8, 0.9f}}}, {"b", {{0, 0, 9, 9, 0.8f}}}});
  const eval_result r = e.result();
  EXPECT_FALSE(r.classes.at(1).ap_coco);
  EXPECT_FALSE(r.classes.at(1).ap75);
  EXPECT_NEAR(*r.map_coco, 0.9, 1e-12) << "the mean over classes with objects";
  const std::string text = eval_text(r, "gt");
  const std::string coco = coco_eval_text(r);
  ASSERT_GE(text.size(), coco.size());
  EXPECT_EQ(text.substr(text.size() - coco.size()), coco) << "added after the VOC lines";
  EXPECT_EQ(text.find("COCO figures"), text.find("Images without annotation: none\n") +
                                           std::string("Images without annotation: none\n").size());
  EXPECT_EQ(coco,
            "COCO figures (IoU 0.50:0.05:0.95, 101-point interpolation, at most 100 detections "
            "per image and class):\n"
            "class AP@[0.5:0.95]  AP@0.75\n"
            "a            0.9000   1.0000\n"
            "b                 -        -\n"
            "mAP@[0.5:0.95]: 0.9000\n"
            "mAP@0.75: 1.0000\n");
}

TEST(CocoEval, NoObjectsAnywhereGivesNoMap) {
  evaluation e({"a"});
  e.add_image({}, {{"a", {{0, 0, 9, 9, 0.5f}}}});
  const std::string text = coco_eval_text(e.result());
  EXPECT_NE(text.find("mAP@[0.5:0.95]: -\nmAP@0.75: -\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace odp
