#pragma once
// Evaluation of a run's detections against ground truth in Pascal VOC
// annotation files, the way the VOC development kit evaluates detections:
//
// - Boxes count both end pixels (width x2 - x1 + 1), like the detector's
//   rows and VOC annotations; overlap is intersection over union.
// - Per image and class, detections in descending score order each take the
//   ground-truth box they overlap most; at an overlap of at least 0.5 a
//   detection is a true positive unless that box is taken already (then a
//   false positive) or marked difficult (then it counts neither way);
//   below 0.5 it is a false positive. Difficult objects are no positives.
// - Per class, the detections of all images in descending score order
//   (equal scores: in the order they were added) give precision and recall
//   after each one; AP is the area under the precision envelope (all-point
//   interpolation) and, as in VOC2007, the mean of the best precision at
//   recall >= 0, 0.1, ..., 1 (11-point).
// - mAP is the mean AP over the classes that have at least one object.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <od_pred/det.h>

#include "outputs/exports/coco_eval.h"

namespace odp {

// The overlap threshold of a true positive.
inline constexpr double eval_iou_min = 0.5;

// One object of an annotation file, coordinates as written there.
struct gt_object {
  std::string name;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool difficult = false;
};

// The objects of one Pascal VOC annotation file (<annotation> with
// <object> elements, each with <name>, <bndbox> xmin, ymin, xmax, ymax
// and an optional <difficult> 0 or 1). Coordinates may have decimals.
// Throws std::runtime_error naming the file and the fault: a file that
// cannot be read, is no well-formed XML or has no <annotation> root, an
// object without a name or a box, a coordinate that is no finite number, a
// box whose max is below its min, a <difficult> other than 0 or 1.
std::vector<gt_object> read_voc_annotation(const std::filesystem::path& file);

// The annotation file of image `image_name` in `gt_dir`: the name without
// its extension, then ".xml".
std::filesystem::path annotation_path(const std::filesystem::path& gt_dir,
                                      const std::string& image_name);

// Intersection over union of two boxes x1, y1, x2, y2 with both end pixels
// inside; 0 when they do not overlap.
double voc_iou(double ax1, double ay1, double ax2, double ay2, double bx1, double by1,
               double bx2, double by2);

// The figures of one class.
struct class_eval {
  std::string name;
  std::size_t objects = 0;     // ground-truth objects, difficult ones left out
  std::size_t detections = 0;  // every detection of the class
  std::size_t tp = 0, fp = 0;  // true and false positives
  std::size_t missed() const { return objects - tp; }
  std::optional<double> ap, ap11;  // nothing for a class without objects
  // COCO's AP@[0.5:0.95] and AP@0.75 (coco_eval.h); nothing likewise.
  std::optional<double> ap_coco, ap75;
  // After each detection in score order (difficult matches left out).
  std::vector<double> precision, recall;
};

struct eval_result {
  std::vector<class_eval> classes;  // the classes given first, then others by name
  std::optional<double> map, map11;  // nothing when no class has an object
  std::optional<double> map_coco, map75;  // COCO's, likewise
  std::size_t images = 0;            // images evaluated (with an annotation)
  std::vector<std::string> unannotated;  // images without an annotation file, in order
};

// Gathers the images of a run and computes the figures at the end.
class evaluation {
 public:
  // `classes`: the classes listed first in the result (the model's, in
  // their report order), also when nothing of them is seen.
  explicit evaluation(std::vector<std::string> classes);

  // One image with its annotation's objects and its final table (empty
  // for an image whose prediction failed: its objects are missed).
  void add_image(const std::vector<gt_object>& truth, const det_dict& dets);
  // One image without an annotation file: named, not evaluated.
  void add_unannotated(const std::string& image_name);

  eval_result result() const;

 private:
  struct scored {
    double score;
    int outcome;  // 1 true positive, 0 false positive, -1 difficult (ignored)
  };
  struct class_state {
    std::size_t objects = 0;
    std::vector<scored> dets;  // in the order added
    coco_matches coco;
  };
  class_state& state_of(const std::string& name);

  std::vector<std::string> order_;
  std::map<std::string, class_state> classes_;
  std::size_t images_ = 0;
  std::vector<std::string> unannotated_;
};

// All-point and 11-point AP of a precision-recall sequence (recall not
// decreasing).
double average_precision(const std::vector<double>& precision, const std::vector<double>& recall);
double average_precision_11(const std::vector<double>& precision,
                            const std::vector<double>& recall);

// The text of "eval.txt": the ground-truth folder, images evaluated, a
// table of objects, detections, true and false positives, missed objects,
// AP and 11-point AP per class, mAP and 11-point mAP, the images without
// annotation in one line, then COCO's figures (coco_eval_text).
std::string eval_text(const eval_result& r, const std::string& gt_dir);

}  // namespace odp
