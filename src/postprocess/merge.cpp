#include "postprocess/merge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <od_pred/log.h>
#include "postprocess/cal_iou.h"

namespace odp {
namespace {

// True when the two rows hold the same five values; a value that is not a
// number equals another value that is not a number, so a row always equals
// itself.
bool same_row(const det& a, const det& b) {
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])))) return false;
  return true;
}

// Removes the first row equal to `row`, if there is one.
void remove_first(det_rows& rows, const det& row) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const det& r) { return same_row(r, row); });
  if (it != rows.end()) rows.erase(it);
}

bool merged(const det_pair& outcome) { return !outcome.first || !outcome.second; }

// Change in a row count, as a signed number for the log.
long long change(std::size_t now, std::size_t before) {
  return static_cast<long long>(now) - static_cast<long long>(before);
}

}  // namespace

det_pair merge_det(const det& det1, const det& det2, const std::string& out_conf,
                   double iou_thresh) {
  const double iou = cal_iou(det1, det2);
  if (!(iou > iou_thresh)) return {det1, det2};
  float score = std::max(det1[SCORE], det2[SCORE]);
  if (out_conf == "SUM") {
    score = det1[SCORE] + det2[SCORE];
    if (score > 1.0f) score = 1.0f;
  }
  const det fused{std::min(det1[X1], det2[X1]), std::min(det1[Y1], det2[Y1]),
                  std::max(det1[X2], det2[X2]), std::max(det1[Y2], det2[Y2]), score};
  if (det1[SCORE] > det2[SCORE]) return {fused, std::nullopt};
  return {std::nullopt, fused};
}

det_rows _do_merge_same_class_dets(const det_rows& dets, const pair_merge& merge) {
  if (dets.size() < 2) return dets;
  det_rows res_dets = dets;
  // Each merge takes two rows out and puts at most one back, so the loop
  // ends after at most size - 1 merges.
  for (bool again = true; again && res_dets.size() >= 2;) {
    again = false;
    for (std::size_t i = 0; i < res_dets.size() && !again; ++i) {
      for (std::size_t j = 0; j < res_dets.size(); ++j) {
        if (same_row(res_dets[i], res_dets[j])) continue;
        det_pair outcome = merge(res_dets[i], res_dets[j]);
        if (!merged(outcome)) continue;
        const det row_i = res_dets[i], row_j = res_dets[j];
        remove_first(res_dets, row_i);
        remove_first(res_dets, row_j);
        if (outcome.first) res_dets.push_back(*outcome.first);
        if (outcome.second) res_dets.push_back(*outcome.second);
        again = true;
        break;
      }
    }
  }
  return res_dets;
}

det_rows_pair _do_merge_diff_class_dets(const det_rows& dets1, const det_rows& dets2,
                                        const pair_merge& merge) {
  if (dets1.empty() || dets2.empty()) return {dets1, dets2};
  det_rows_pair res{dets1, dets2};
  det_rows& res_dets1 = res.first;
  det_rows& res_dets2 = res.second;
  // Each merge takes one row from each list and puts at most one back.
  for (bool again = true; again && !res_dets1.empty() && !res_dets2.empty();) {
    again = false;
    for (std::size_t i = 0; i < res_dets1.size() && !again; ++i) {
      for (std::size_t j = 0; j < res_dets2.size(); ++j) {
        det_pair outcome = merge(res_dets1[i], res_dets2[j]);
        if (!merged(outcome)) continue;
        const det row_i = res_dets1[i], row_j = res_dets2[j];
        remove_first(res_dets1, row_i);
        remove_first(res_dets2, row_j);
        if (outcome.first) res_dets1.push_back(*outcome.first);
        if (outcome.second) res_dets2.push_back(*outcome.second);
        again = true;
        break;
      }
    }
  }
  return res;
}

det_dict merge_same_class_dets(const det_dict& dets, const rows_merge& merge_rows) {
  det_dict result;
  for (const auto& [name, rows] : dets) {
    if (rows.empty()) continue;
    if (rows.size() == 1) {
      result.emplace(name, rows);
      continue;
    }
    log::debug("##### {}: merge boxes", name);
    log::debug_lazy([&rows = rows] { return dump(rows); });
    const std::size_t before = rows.size();
    det_rows merged_rows = merge_rows(rows);
    log::debug(">>>>>");
    log::debug_lazy([&] { return dump(merged_rows); });
    log::debug("<<<<< {}", change(merged_rows.size(), before));
    result.emplace(name, std::move(merged_rows));
  }
  return result;
}

det_rows_pair merge_diff_class_dets(const det_rows& dets_1, const det_rows& dets_2,
                                    const rows_pair_merge& merge_lists) {
  log::debug_lazy([&] { return dump(dets_1); });
  log::debug_lazy([&] { return dump(dets_2); });
  const std::size_t before_1 = dets_1.size(), before_2 = dets_2.size();
  det_rows_pair res = merge_lists(dets_1, dets_2);
  log::debug(">>>>>");
  log::debug_lazy([&] { return dump(res.first); });
  log::debug_lazy([&] { return dump(res.second); });
  log::debug("<<<<< {}, {}", change(res.first.size(), before_1),
             change(res.second.size(), before_2));
  return res;
}

}  // namespace odp
