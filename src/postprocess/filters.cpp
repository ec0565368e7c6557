#include "postprocess/filters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include <od_pred/log.h>

namespace odp {
namespace {

// Rows of `rows` that satisfy `keep`, in order.
template <class Keep>
det_rows kept_rows(const det_rows& rows, Keep keep) {
  det_rows kept;
  kept.reserve(rows.size());
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), keep);
  return kept;
}

// Applies `keep` to every class with rows; classes left without rows are
// left out.
template <class Keep>
det_dict filter_rows(const det_dict& dets, Keep keep) {
  det_dict result;
  for (const auto& [name, rows] : dets) {
    if (rows.empty()) continue;
    det_rows kept = kept_rows(rows, keep);
    if (!kept.empty()) result.emplace(name, std::move(kept));
  }
  return result;
}

// Shorter side over longer side of a row's box (absolute differences, no
// end pixel): 1 for a square, 0 when a side (or both) is 0.
double bbox_side_ratio(const det& row) {
  const double w = std::fabs(static_cast<double>(row[X2]) - row[X1]);
  const double h = std::fabs(static_cast<double>(row[Y2]) - row[Y1]);
  const double longer = std::max(w, h);
  // A box of no width and no height has no shape at all: ratio 0.
  if (longer == 0.0) return 0.0;
  return std::min(w, h) / longer;
}

}  // namespace

det_dict filter_confidence(const det_dict& dets, const class_confidence_map& model_confidence,
                           double conf_thresh) {
  det_dict result;
  for (const auto& [name, rows] : dets) {
    if (rows.empty()) continue;
    const auto conf = model_confidence.find(name);
    if (conf == model_confidence.end())
      throw std::out_of_range(fmt::format(
          "filter_confidence: no confidence threshold for class '{}' in the model configuration",
          name));
    const double model_conf = conf->second;
    if (model_conf <= conf_thresh) {
      log::debug("##### {}: ignore filter by conf {} <= {}", name, model_conf, conf_thresh);
      result.emplace(name, rows);
      continue;
    }
    log::debug("##### {}: filter by conf {}", name, model_conf);
    log::debug_lazy([&rows = rows] { return dump(rows); });
    const float threshold = static_cast<float>(model_conf);
    det_rows kept = kept_rows(rows, [&](const det& r) { return r[SCORE] >= threshold; });
    log::debug(">>>>>");
    log::debug_lazy([&] { return dump(kept); });
    log::debug("<<<<< {}",
               static_cast<long long>(kept.size()) - static_cast<long long>(rows.size()));
    if (!kept.empty()) result.emplace(name, std::move(kept));
  }
  return result;
}

det_dict filter_bbox_size(const det_dict& dets, double min_ratio) {
  if (min_ratio < 0) return dets;
  return filter_rows(dets, [&](const det& r) { return !(bbox_side_ratio(r) < min_ratio); });
}

det_dict filter_bbox_location(const det_dict& dets, double min_border, int h_resize,
                              int w_resize) {
  if (min_border < 0) return dets;
  det_dict result = filter_rows(dets, [&](const det& r) {
    return !(r[X1] - min_border < 0 || r[Y1] - min_border < 0 ||
             r[X2] + min_border > w_resize || r[Y2] + min_border > h_resize);
  });
  log::debug(">>>>>");
  log::debug_lazy([&] { return dump(result); });
  return result;
}

}  // namespace odp
