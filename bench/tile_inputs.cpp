/*
 * Crops the image to the detector's region, resizes and splits it, then makes one network blob per
 * tile, in tile order, timing each separately.
 */
#include "tile_inputs.h"

#include "common/stopwatch.h"
#include "network/im_detect.h"
#include "pipeline/coordinates.h"
#include "pipeline/resize.h"
#include "pipeline/split.h"

namespace odp::bench {

std::vector<tile_input> tile_inputs(od_pred& det, const image& im) {
  const cv::Rect roi = region_of_interest(det._args, im.rows, im.cols);
  // im(roi) is a view sharing the image's pixels; OpenCV throws if roi reaches outside the image.
  const resize_result r = resize(im(roi), static_cast<int>(det._args.whole("resize_w")),
                                 static_cast<int>(det._args.whole("resize_h")), det._args.number("resize_scale"));
  const split_result tiles = split(r.im, static_cast<int>(det._args.whole("splits_num")),
                                   static_cast<int>(det._args.whole("splits_kernel")),
                                   static_cast<int>(det._args.whole("splits_pad")));
  std::vector<tile_input> out;
  for (const image& tile : tiles.tiles) {
    // Starts before image_scale, so blob_seconds covers finding the scale but not the crop, resize
    // or split.
    const stopwatch blob_clock;
    const double scale = image_scale(tile.rows, tile.cols);
    tile_input t{image_blob(tile, scale), {0, 0, 0}, 0};
    t.blob_seconds = blob_clock.seconds();
    // Taken from the blob, not the tile, so height and width are those after scaling.
    t.info[0] = static_cast<float>(t.blob.size[2]);
    t.info[1] = static_cast<float>(t.blob.size[3]);
    t.info[2] = static_cast<float>(scale);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace odp::bench
