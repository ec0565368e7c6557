#pragma once
// Moving one tile's decoded rows into the resized image and gathering them.
#include <od_pred/det.h>
#include <od_pred/tile_locs.h>

namespace odp {

// The coordinates of every row, in place: each truncated toward zero, moved
// by the tile origin (`loc` x1, y1), widened by `pred_margin` (x1, y1 minus,
// x2, y2 plus) and clipped to 0 .. `w_resize` / `h_resize` (the sizes
// themselves are allowed). A margin below zero never turns a box inside
// out: a side that would end before it starts becomes one whole value, the
// centre of the side (truncated, clipped). Scores are not touched.
void place_tile_rows(det_rows& rows, const tile_loc& loc, int pred_margin, int h_resize,
                     int w_resize);

// Appends each class's rows of `tile` after those already in `result`, so
// rows of earlier tiles come first.
void gather_tile(det_dict& result, det_dict&& tile);

}  // namespace odp
