#pragma once
// Fusing the boxes that neighbouring tiles of one image find twice: rows of
// one class that come from different tiles and overlap are fused with a
// pairwise merge step (the detector's merge_det), while rows of the same
// tile, which the per-tile suppression has kept apart, are never fused.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <od_pred/det.h>

namespace odp {

// How the overlap of two boxes from different tiles is measured: iou,
// intersection over union (cal_iou); ios, intersection over the smaller
// box's area (cal_ios), so that the part of an object that one tile cut off
// overlaps the whole box that another tile found by nearly 1.
enum class tile_overlap { iou, ios };

// "iou" or "ios"; throws std::invalid_argument naming any other text.
tile_overlap tile_overlap_named(const std::string& name);

// Intersection over the area of the smaller box, of the boxes held in the
// first four values (x1, y1, x2, y2) of each row, in continuous coordinates
// as cal_iou measures them; 0 when they do not overlap or the smaller box
// is empty, 1 when one holds the other.
double cal_ios(const det& det1, const det& det2);

// The pairwise step that fuses two rows (or hands both back), such as the
// detector's merge_det with its score mode and threshold bound.
using tile_pair_merge = std::function<det_pair(const det&, const det&)>;

// A row and the tiles its boxes come from, in ascending order: one tile for
// a row of the network, every tile of its parts for a fused row.
struct tiled_row {
  det row;
  std::vector<std::size_t> tiles;
};

// The rows of one class, fused across tiles: repeatedly scans the pairs
// (i, j), i < j, of a working copy; at the first pair whose tile sets share
// no tile and which `merge` fuses, takes both rows out, appends the fused
// row with the union of their tiles and scans again. Returns the rows left
// by a scan without a merge: rows never fused in their order, then the
// fused rows in the order they were made.
std::vector<tiled_row> merge_across_tiles(std::vector<tiled_row> rows,
                                          const tile_pair_merge& merge);

// The rows of a tiled image's table with their tiles. `gathered` is the table
// as the tiles were gathered (each class's rows tile after tile) and
// `tile_counts[t]` the rows per class that tile t gave.
using tiled_table = std::map<std::string, std::vector<tiled_row>>;
tiled_table tag_tiles(const det_dict& gathered,
                      const std::vector<std::map<std::string, std::size_t>>& tile_counts);

// The rows of `dets` (a table made from the gathered one by steps that keep
// or drop rows without changing them) with the tiles `tagged` gives them:
// each row takes the tiles of the first row of its class with the same five
// values not taken yet. A row found nowhere gets a tile of its own, after
// every tile of `tagged`, so it may fuse with any other row.
tiled_table tiles_of_rows(const det_dict& dets, const tiled_table& tagged);

}  // namespace odp
