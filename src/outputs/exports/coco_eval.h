#pragma once
// COCO's figures beside the VOC AP of the evaluation (evaluation.h): the
// average precision at the IoU thresholds 0.50, 0.55, ..., 0.95, computed
// the way COCO's evaluation (COCOeval, area "all", maxDets 100) does:
//
// - Per image and class the detections in descending score order (equal
//   scores: in row order), at most the first 100, are matched at each
//   threshold: each takes, of the objects not taken yet, the one it
//   overlaps most with an IoU of at least the threshold, objects that
//   count before ignored ones (a detection that could take an object that
//   counts never takes an ignored one). Matched to an object that counts:
//   a true positive; to an ignored one: left out; unmatched: a false
//   positive. Difficult objects are the ignored ones (COCO has none; they
//   are regions that count neither way, as in the VOC figures).
// - Per class and threshold the detections of all images in descending
//   score order (equal scores: in the order they were added) give
//   precision and recall after each one; the precision is made monotone
//   from the right and read at the 101 recall points 0, 0.01, ..., 1 (the
//   first detection reaching the point; 0 where none does); AP is their
//   mean.
// - AP@[0.5:0.95] is the mean over the ten thresholds and AP@0.75 the
//   value at 0.75; mAP of both is the mean over the classes that have at
//   least one object that counts.
//
// Overlap is the IoU of voc_iou (both end pixels inside the box), which on
// pixel boxes is the IoU of COCO's [x, y, width, height] boxes that the
// COCO export writes.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <od_pred/det.h>

namespace odp {

struct gt_object;
struct eval_result;

// The IoU thresholds, 0.50 to 0.95 in steps of 0.05.
inline constexpr std::size_t coco_thresholds = 10;
double coco_iou_threshold(std::size_t k);
inline constexpr std::size_t coco_threshold_075 = 5;  // the index of 0.75
// The detections of one image and class COCO matches at most.
inline constexpr std::size_t coco_max_dets = 100;

// The matches of one class's detections, image by image.
class coco_matches {
 public:
  // One image: the class's objects in the image and its detections.
  void add_image(const std::vector<const gt_object*>& objects, const det_rows& rows);
  // The AP at threshold k with `objects` objects that count (above 0).
  double ap(std::size_t k, std::size_t objects) const;

 private:
  struct scored {
    double score;
    std::array<signed char, coco_thresholds> outcome;  // 1 TP, 0 FP, -1 left out
  };
  std::vector<scored> dets_;  // in the order added
};

// AP of a precision-recall sequence at COCO's 101 recall points (precision
// made monotone from the right first); `precision` and `recall` after each
// detection in score order.
double average_precision_101(std::vector<double> precision, const std::vector<double>& recall);

// The lines of eval.txt after the VOC figures: a table of AP@[0.5:0.95]
// and AP@0.75 per class, then "mAP@[0.5:0.95]: " and "mAP@0.75: ".
std::string coco_eval_text(const eval_result& r);

}  // namespace odp
