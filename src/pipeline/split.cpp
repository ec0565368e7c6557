/*
 * Cuts an image into a sliding grid of padded tiles and records where each one lies. Tiles and
 * locations are appended in pairs, so index i means the same tile in both lists, and the optional
 * whole-image entry keeps that pairing.
 */
#include "pipeline/split.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace odp {

split_result split(const image& im, int num, int kernel, int pad) {
  if (num < 1) throw std::invalid_argument(fmt::format("split: splits_num must be at least 1, got {}", num));
  if (kernel < 1)
    throw std::invalid_argument(fmt::format("split: splits_kernel must be at least 1, got {}", kernel));
  if (kernel > num)
    throw std::invalid_argument(fmt::format(
        "split: splits_kernel {} is larger than splits_num {}", kernel, num));
  if (pad < 0) throw std::invalid_argument(fmt::format("split: splits_pad must not be negative, got {}", pad));
  if (im.empty()) throw std::invalid_argument("split: the image is empty");
  // With at least one pixel per cell, rounding down cannot make two neighbouring cell edges equal,
  // so no tile is empty.
  if (im.cols < num || im.rows < num)
    throw std::invalid_argument(fmt::format(
        "split: a {}x{} image cannot be cut into splits_num {} cells per side", im.cols, im.rows,
        num));

  // Edges and padded edges in 64 bits: a pad up to the largest int widens
  // every tile to the whole image instead of overflowing.
  auto edge = [num](int size, int i) { return static_cast<long long>(size) * i / num; };
  auto padded = [](long long v, int lo, int hi) {
    return static_cast<int>(std::clamp<long long>(v, lo, hi));
  };
  split_result out;
  const int steps = num - kernel + 1;
  out.tiles.reserve(static_cast<std::size_t>(steps) * steps);
  out.locs.reserve(static_cast<std::size_t>(steps) * steps);
  // Width 100 with num 3, kernel 2 and pad 10 has cell edges 0, 33, 66, 100 and two steps: columns
  // 0 to 76 (0 - 10 is clipped) and 23 to 100 (110 is clipped).
  for (int r = 0; r < steps; ++r) {
    const int y1 = padded(edge(im.rows, r) - pad, 0, im.rows);
    const int y2 = padded(edge(im.rows, r + kernel) + pad, 0, im.rows);
    for (int c = 0; c < steps; ++c) {
      const int x1 = padded(edge(im.cols, c) - pad, 0, im.cols);
      const int x2 = padded(edge(im.cols, c + kernel) + pad, 0, im.cols);
      out.tiles.push_back(im(cv::Rect(x1, y1, x2 - x1, y2 - y1)));
      out.locs.push_back({x1, y1, x2, y2});
    }
  }
  return out;
}

void add_whole_image_tile(split_result& tiles, const image& im) {
  if (tiles.tiles.size() < 2) return;
  tiles.tiles.push_back(im);
  tiles.locs.push_back({0, 0, im.cols, im.rows});
}

}  // namespace odp
