#pragma once
// Tile locations: one row per tile, left, top, right, bottom of the tile in
// the resized image, whole values.
#include <array>
#include <vector>

namespace odp {

using tile_loc = std::array<int, 4>;
using tile_locs = std::vector<tile_loc>;

}  // namespace odp
