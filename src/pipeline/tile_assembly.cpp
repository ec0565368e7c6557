#include "pipeline/tile_assembly.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace odp {
namespace {

// Whole-valued coordinate, moved and clipped. Computed in double so that
// absurd network output saturates at the bounds; a NaN counts as 0.
float place(float v, long long offset, double lo, double hi) {
  const double t = std::isnan(v) ? 0.0 : std::trunc(static_cast<double>(v));
  const double moved = t + static_cast<double>(offset);
  return static_cast<float>(std::clamp(moved, lo, hi));
}

// A margin below zero shrinks a box; one narrower than twice the margin
// would turn inside out, so it becomes a line at its centre instead.
void keep_upright(float& lo, float& hi, int size) {
  if (!(lo > hi)) return;
  const double mid = std::trunc((static_cast<double>(lo) + hi) / 2);
  lo = hi = static_cast<float>(std::clamp(mid, 0.0, static_cast<double>(size)));
}

}  // namespace

void place_tile_rows(det_rows& rows, const tile_loc& loc, int pred_margin, int h_resize,
                     int w_resize) {
  const long long ox = loc[0], oy = loc[1], m = pred_margin;
  // Lower bounds only clip x1/y1 and upper bounds only x2/y2; the other side
  // of each is left unbounded, as the assembly asks.
  constexpr double far = std::numeric_limits<double>::infinity();
  for (det& r : rows) {
    r[X1] = place(r[X1], ox - m, 0, far);
    r[Y1] = place(r[Y1], oy - m, 0, far);
    r[X2] = place(r[X2], ox + m, -far, w_resize);
    r[Y2] = place(r[Y2], oy + m, -far, h_resize);
    if (m < 0) {
      keep_upright(r[X1], r[X2], w_resize);
      keep_upright(r[Y1], r[Y2], h_resize);
    }
  }
}

void gather_tile(det_dict& result, det_dict&& tile) {
  for (auto& [name, rows] : tile) {
    auto it = result.find(name);
    if (it == result.end()) {
      result.emplace(name, std::move(rows));
    } else {
      it->second.insert(it->second.end(), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
    }
  }
}

}  // namespace odp
