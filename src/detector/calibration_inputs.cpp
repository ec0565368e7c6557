/*
 * Selects a sample of image names, records the options that shape the network's input, and cuts an
 * image into tiles. network_tiles repeats the geometry and grey steps of run_image_prediction
 * without its hooks, timers or network calls, so a change to those steps must be made in both
 * places.
 */
#include "detector/calibration_inputs.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include <od_pred/od_pred.h>

#include "pipeline/coordinates.h"
#include "pipeline/resize.h"
#include "pipeline/split.h"

namespace odp {

std::vector<std::string> spread_names(std::vector<std::string> names, std::size_t count) {
  // Sorting first makes the choice independent of the order in which the names arrive.
  std::sort(names.begin(), names.end());  // std::string compares bytes
  if (names.size() <= count) return names;
  std::vector<std::string> out;
  out.reserve(count);
  // Rounds down: 10 names and a count of 4 give the indexes 0, 2, 5 and 7. As there are more names
  // than count, no index repeats or reaches the end.
  for (std::size_t i = 0; i < count; ++i) out.push_back(names[i * names.size() / count]);
  return out;
}

std::vector<calibration::table_setting> blob_settings(const options_record& args,
                                                      bool whole_image_pass) {
  std::vector<calibration::table_setting> out;
  // An option that is not set is still listed, as "(none)", so the table has the same names in the
  // same order for any options.
  for (const char* name : {"roi_x1", "roi_y1", "roi_x2", "roi_y2", "resize_w", "resize_h",
                           "resize_scale", "gray_image", "splits_num", "splits_kernel",
                           "splits_pad"})
    out.push_back({name, args.has(name) ? option_text(args.get(name)) : "(none)"});
  out.push_back({"whole_image_pass", whole_image_pass ? "on" : "off"});
  return out;
}

std::vector<image> network_tiles(const od_pred& detector, const image& im) {
  // The steps of run_image_prediction, in its order.
  const options_record& args = detector._args;
  const cv::Rect roi = region_of_interest(args, im.rows, im.cols);
  resize_result resized = resize(im(roi), args.whole_int("resize_w"), args.whole_int("resize_h"),
                                 args.number("resize_scale"));
  image im_resize = std::move(resized.im);
  if (args.switch_on("gray_image")) {
    // Back to three equal channels, so the tiles keep the channel count they have without the grey
    // option.
    image grey;
    cv::cvtColor(im_resize, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, im_resize, cv::COLOR_GRAY2BGR);
  }
  split_result tiles = split(im_resize, args.whole_int("splits_num"),
                             args.whole_int("splits_kernel"), args.whole_int("splits_pad"));
  if (detector._whole_image_pass) add_whole_image_tile(tiles, im_resize);
  return std::move(tiles.tiles);
}

}  // namespace odp
