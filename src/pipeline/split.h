#pragma once
// Companion split: cuts an image into overlapping tiles.
#include <vector>

#include <od_pred/image.h>
#include <od_pred/tile_locs.h>

namespace odp {

struct split_result {
  std::vector<image> tiles;  // views into the image passed (no pixel copies)
  tile_locs locs;            // x1, y1, x2, y2 of each tile; x2, y2 exclusive
};

// The image is divided into a `num` x `num` grid of cells (cell boundaries
// at i * width / num and i * height / num, rounded down). Each tile covers
// `kernel` x `kernel` cells; the window slides one cell at a time, row by
// row, giving (num - kernel + 1)^2 tiles. Every tile is then widened by `pad`
// pixels on each side and clipped to the image. Pixel (0, 0) of tile i lies
// at (x1, y1) of location i; x2 and y2 are one past the tile's last column
// and row, so x2 - x1 is the tile width. (1, 1, 0) gives the whole image.
// Throws std::invalid_argument naming the option (splits_num, splits_kernel,
// splits_pad) for num < 1, kernel < 1, kernel > num or pad < 0, and for an
// empty image or one smaller than the grid.
split_result split(const image& im, int num, int kernel, int pad);

// A whole-image pass beside the tiles: appends `im` itself, location
// (0, 0, width, height), after the tiles of `tiles` when they are more than
// one (one tile is the whole image already: nothing is added).
void add_whole_image_tile(split_result& tiles, const image& im);

}  // namespace odp
