// COCO's figures of the evaluation.
#include "outputs/exports/coco_eval.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "common/writable_text.h"
#include "outputs/exports/evaluation.h"

namespace odp {

// As COCO spaces them (numpy's linspace: start + k * step, the last exact).
double coco_iou_threshold(std::size_t k) {
  // Index 5 gives 0.5 + 5 x 0.05 = 0.75. The last index, and anything past it, returns the literal
  // 0.95 instead of a sum with rounding error.
  if (k + 1 >= coco_thresholds) return 0.95;
  return 0.5 + static_cast<double>(k) * ((0.95 - 0.5) / 9.0);
}

// Appends one entry per kept detection, with its outcome at every threshold, for ap() to sort and
// count later. The object pointers are used only during the call.
void coco_matches::add_image(const std::vector<const gt_object*>& objects,
                             const det_rows& rows) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted instead of the rows, which belong to the caller; a stable sort keeps equal
  // scores in row order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a][SCORE] > rows[b][SCORE]; });
  if (order.size() > coco_max_dets) order.resize(coco_max_dets);
  // Objects that count first, ignored ones after them.
  std::vector<const gt_object*> gts(objects);
  // The search below relies on this order: its early break is right only while no counting object
  // follows a difficult one.
  std::stable_partition(gts.begin(), gts.end(), [](const gt_object* o) { return !o->difficult; });
  std::vector<std::vector<double>> iou(order.size(), std::vector<double>(gts.size()));
  for (std::size_t d = 0; d < order.size(); ++d) {
    const det& r = rows[order[d]];
    for (std::size_t g = 0; g < gts.size(); ++g)
      iou[d][g] = voc_iou(r[X1], r[Y1], r[X2], r[Y2], gts[g]->x1, gts[g]->y1, gts[g]->x2,
                          gts[g]->y2);
  }
  // Entries of earlier images come before this index, so detection d of this image is dets_[first
  // + d].
  const std::size_t first = dets_.size();
  for (const std::size_t i : order) dets_.push_back({rows[i][SCORE], {}});
  for (std::size_t k = 0; k < coco_thresholds; ++k) {
    // Each threshold is matched afresh, as an object taken at 0.50 must be free again at 0.55.
    std::vector<bool> taken(gts.size(), false);
    for (std::size_t d = 0; d < order.size(); ++d) {
      // Begins as the threshold and rises to the IoU of the best object so far, so one comparison
      // serves both tests.
      double best = std::min(coco_iou_threshold(k), 1 - 1e-10);
      std::ptrdiff_t hit = -1;
      for (std::size_t g = 0; g < gts.size(); ++g) {
        if (taken[g]) continue;
        // Only difficult objects remain from here on, and a counting one has already been found.
        if (hit >= 0 && !gts[static_cast<std::size_t>(hit)]->difficult && gts[g]->difficult) break;
        // Strictly less, so an equal overlap replaces the earlier hit: IoUs of 0.6, 0.7 and 0.7
        // end at the third object.
        if (iou[d][g] < best) continue;
        best = iou[d][g];
        hit = static_cast<std::ptrdiff_t>(g);
      }
      signed char outcome = 0;
      if (hit >= 0) {
        taken[static_cast<std::size_t>(hit)] = true;
        outcome = gts[static_cast<std::size_t>(hit)]->difficult ? -1 : 1;
      }
      dets_[first + d].outcome[k] = outcome;
    }
  }
}

double average_precision_101(std::vector<double> precision, const std::vector<double>& recall) {
  // Each value becomes the largest at or after it: 1, 0.5, 0.67 turns into 1, 0.67, 0.67. An empty
  // sequence skips the loop.
  for (std::size_t i = precision.size(); i-- > 1;)
    precision[i - 1] = std::max(precision[i - 1], precision[i]);
  double sum = 0;
  for (int p = 0; p <= 100; ++p) {
    const double point = p == 100 ? 1.0 : p * 0.01;  // as numpy's linspace spaces them
    // The first detection whose recall reaches the point.
    const auto at = std::lower_bound(recall.begin(), recall.end(), point);
    // The binary search needs recall that never falls. One detection with precision 1 and recall
    // 0.5 serves the points 0 to 0.50, which gives 51 / 101; the other points add nothing.
    if (at != recall.end()) sum += precision[static_cast<std::size_t>(at - recall.begin())];
  }
  return sum / 101.0;
}

// Sorts the entries of all images together and turns them into running counts. Outcomes 1, 0, 1
// with 4 objects give precision 1, 0.5, 0.67 and recall 0.25, 0.25, 0.5. The caller must pass a
// nonzero object count, since recall divides by it.
double coco_matches::ap(std::size_t k, std::size_t objects) const {
  std::vector<std::size_t> order(dets_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dets_[a].score > dets_[b].score; });
  std::vector<double> precision, recall;
  std::size_t tp = 0, fp = 0;
  for (const std::size_t i : order) {
    const signed char outcome = dets_[i].outcome[k];
    // A detection matched to a difficult object adds no point to the curve and changes neither
    // count.
    if (outcome < 0) continue;
    (outcome ? tp : fp) += 1;
    precision.push_back(static_cast<double>(tp) / static_cast<double>(tp + fp));
    recall.push_back(static_cast<double>(tp) / static_cast<double>(objects));
  }
  return average_precision_101(std::move(precision), recall);
}

std::string coco_eval_text(const eval_result& r) {
  const auto ap_text = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.4f}", *v) : std::string("-");
  };
  std::vector<std::string> names;  // escaped, as in eval_text
  // The length of the heading "class", so the column is never narrower than its title.
  std::size_t width = 5;
  for (const auto& c : r.classes) {
    names.push_back(escaped_for_log(c.name));
    width = std::max(width, names.back().size());
  }
  std::string out = fmt::format(
      "COCO figures (IoU 0.50:0.05:0.95, 101-point interpolation, at most {} detections per "
      "image and class):\n",
      coco_max_dets);
  out += fmt::format("{:<{}} {:>13} {:>8}\n", "class", width, "AP@[0.5:0.95]", "AP@0.75");
  for (std::size_t i = 0; i < r.classes.size(); ++i)
    out += fmt::format("{:<{}} {:>13} {:>8}\n", names[i], width, ap_text(r.classes[i].ap_coco),
                       ap_text(r.classes[i].ap75));
  out += fmt::format("mAP@[0.5:0.95]: {}\n", ap_text(r.map_coco));
  out += fmt::format("mAP@0.75: {}\n", ap_text(r.map75));
  return out;
}

}  // namespace odp
