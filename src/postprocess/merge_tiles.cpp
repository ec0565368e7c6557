/*
 * Fuses detection rows that come from different tiles, using a list of source tiles kept beside
 * each row. tag_tiles builds these lists from per-tile counts, tiles_of_rows carries them over to
 * another table by matching row values, and merge_across_tiles reads them to decide which pairs
 * may fuse. The lists must be in ascending order, because share_a_tile and std::set_union walk
 * them in step.
 */
#include <od_pred/merge_tiles.h>

#include <algorithm>
#include <iterator>

namespace odp {
namespace {

// Advances whichever side holds the smaller number: for {0,2} and {1,2} it passes 0, then 1, and
// meets at 2. An empty list shares nothing.
bool share_a_tile(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j])
      ++i;
    else
      ++j;
  }
  return false;
}

}  // namespace

std::vector<tiled_row> merge_across_tiles(std::vector<tiled_row> rows,
                                          const tile_pair_merge& merge) {
  // Each merge takes two rows out and puts one back: at most size - 1 scans
  // follow the first.
  for (bool again = true; again && rows.size() >= 2;) {
    again = false;
    for (std::size_t i = 0; i < rows.size() && !again; ++i) {
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        // Rows of a common tile never reach `merge`. A fused row counts for both sources: {0} and
        // {1} give {0,1}, which can no longer fuse with a row of tile 1.
        if (share_a_tile(rows[i].tiles, rows[j].tiles)) continue;
        const det_pair outcome = merge(rows[i].row, rows[j].row);
        if (outcome.first.has_value() == outcome.second.has_value()) continue;  // not fused
        tiled_row out{outcome.first ? *outcome.first : *outcome.second, {}};
        std::set_union(rows[i].tiles.begin(), rows[i].tiles.end(), rows[j].tiles.begin(),
                       rows[j].tiles.end(), std::back_inserter(out.tiles));
        // j is greater than i, so it goes first; erasing i first would shift row j down by one.
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(j));
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
        rows.push_back(std::move(out));
        again = true;
        break;
      }
    }
  }
  return rows;
}

tiled_table tag_tiles(const det_dict& gathered,
                      const std::vector<std::map<std::string, std::size_t>>& tile_counts) {
  tiled_table out;
  for (const auto& [name, rows] : gathered) {
    auto& tagged = out[name];
    // Runs on across the tiles: counts 2 and 1 over three rows give tiles 0, 0, 1.
    std::size_t next = 0;
    for (std::size_t t = 0; t < tile_counts.size(); ++t) {
      const auto it = tile_counts[t].find(name);
      const std::size_t n = it == tile_counts[t].end() ? 0 : it->second;
      for (std::size_t k = 0; k < n && next < rows.size(); ++k, ++next)
        tagged.push_back({rows[next], {t}});
    }
    // Rows beyond the counts: each a tile of its own.
    for (std::size_t t = tile_counts.size(); next < rows.size(); ++t, ++next)
      tagged.push_back({rows[next], {t}});
  }
  return out;
}

tiled_table tiles_of_rows(const det_dict& dets, const tiled_table& tagged) {
  // Starts one above the largest tag of all classes, so an unmatched row gets a number that no
  // tagged row has.
  std::size_t own_tile = 0;
  for (const auto& [name, rows] : tagged)
    for (const tiled_row& r : rows)
      if (!r.tiles.empty()) own_tile = std::max(own_tile, r.tiles.back() + 1);
  tiled_table out;
  for (const auto& [name, rows] : dets) {
    auto& mine = out[name];
    const auto found = tagged.find(name);
    std::vector<bool> taken(found == tagged.end() ? 0 : found->second.size(), false);
    for (const det& row : rows) {
      std::vector<std::size_t> tiles{own_tile};
      if (found != tagged.end()) {
        for (std::size_t k = 0; k < taken.size(); ++k) {
          // Equal rows each use up a tag of their own, in order.
          if (taken[k] || found->second[k].row != row) continue;
          taken[k] = true;
          tiles = found->second[k].tiles;
          break;
        }
      }
      if (tiles.size() == 1 && tiles[0] == own_tile) ++own_tile;
      mine.push_back({row, std::move(tiles)});
    }
  }
  return out;
}

}  // namespace odp
