/*
 * Builds new detection tables with changed coordinates or class names. scale_results and
 * add_bbox_out_margin hand a per-row function to map_rows, while rename_results runs its own loop
 * because several classes may end up under one name. The finished table is logged lazily before it
 * is returned.
 */
#include "postprocess/transforms.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include <od_pred/log.h>

namespace odp {
namespace {

// The isfinite test rejects NaN and infinity, the comparison zero and negative values. Both
// factors are checked before a row is touched, so the division never sees a zero.
void check_factor(const char* name, double factor) {
  if (!(std::isfinite(factor) && factor > 0.0))
    throw std::invalid_argument(fmt::format(
        "scale_results: {} must be a positive finite number, got {}", name, factor));
}

// A new table with `change` applied to every row of every class with rows.
template <class Change>
det_dict map_rows(const det_dict& dets, Change change) {
  det_dict result;
  for (const auto& [name, rows] : dets) {
    if (rows.empty()) continue;
    det_rows out;
    out.reserve(rows.size());
    for (const det& r : rows) out.push_back(change(r));
    result.emplace(name, std::move(out));
  }
  return result;
}

}  // namespace

det_dict scale_results(const det_dict& dets, double resize_scale_w, double resize_scale_h) {
  check_factor("resize_scale_w", resize_scale_w);
  check_factor("resize_scale_h", resize_scale_h);
  // Adding 0.0 turns the -0 of a small negative quotient into 0.
  auto whole = [](float v, double factor) {
    // Truncation is not floor: -3 / 2.0 is -1.5 and gives -1.
    return static_cast<float>(std::trunc(static_cast<double>(v) / factor) + 0.0);
  };
  det_dict result = map_rows(dets, [&](const det& r) {
    return det{whole(r[X1], resize_scale_w), whole(r[Y1], resize_scale_h),
               whole(r[X2], resize_scale_w), whole(r[Y2], resize_scale_h), r[SCORE]};
  });
  log::debug_lazy([&] { return dump(result); });
  return result;
}

det_dict add_bbox_out_margin(const det_dict& dets, double margin, int h_inp, int w_inp) {
  det_dict result = map_rows(dets, [&](const det& r) {
    // Computed in double and narrowed to float after clipping. With margin 5 and `w_inp` 100, x1 =
    // 3 becomes -2 and then 0, x2 = 98 becomes 103 and then 100.
    const double x1 = r[X1] - margin, y1 = r[Y1] - margin;
    const double x2 = r[X2] + margin, y2 = r[Y2] + margin;
    return det{static_cast<float>(x1 < 0 ? 0.0 : x1), static_cast<float>(y1 < 0 ? 0.0 : y1),
               static_cast<float>(x2 > w_inp ? w_inp : x2),
               static_cast<float>(y2 > h_inp ? h_inp : y2), r[SCORE]};
  });
  log::debug_lazy([&] { return dump(result); });
  return result;
}

det_dict rename_results(const det_dict& dets, const class_rename_map& rename_dict) {
  det_dict result;
  for (const auto& [from_class, rows] : dets) {
    if (rows.empty()) continue;
    const auto to = rename_dict.find(from_class);
    const std::string& to_class = to == rename_dict.end() ? from_class : to->second;
    // Creates the entry on first use. If a and b both map to c, the second one visited appends to
    // the rows of the first.
    det_rows& entry = result[to_class];
    entry.insert(entry.end(), rows.begin(), rows.end());
  }
  log::debug_lazy([&] { return dump(result); });
  return result;
}

}  // namespace odp
