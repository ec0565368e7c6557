/*
 * Takes one image through the whole prediction: region of interest, resize, optional grey, tiling,
 * the network on each tile, then the post-processing sequence. Timings and marks are gathered in
 * the result along the way, while a frame of sizes, scales and the region's corner goes to
 * post-processing with the merged table. Missing weights or an unusable input image are logged and
 * return a result without detections; an unset weights option or an unusable image from the hook
 * throws.
 */
#include "detector/image_prediction.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <od_pred/log.h>
#include "common/stopwatch.h"
#include "common/timed_stage.h"
#include <od_pred/od_pred.h>
#include "detector/postprocess_sequence.h"
#include "pipeline/coordinates.h"
#include "pipeline/resize.h"
#include "pipeline/split.h"
#include "pipeline/tile_assembly.h"

namespace odp {
namespace {

// The error_code overload does not throw: a path that cannot be examined counts as missing and
// ends in the same logged error.
bool weights_exist(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Guards against what before_pred_image returns, since a derived detector may replace that hook.
// Only 8-bit images with two dimensions go on to the later steps.
void check_image_kind(const image& im) {
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument("pred_img: before_pred_image returned an empty image");
  if (im.depth() != CV_8U)
    throw std::invalid_argument(fmt::format(
        "pred_img: the image must be 8-bit, got an image of type {} ({} x {})",
        cv::typeToString(im.type()), im.cols, im.rows));
}

// Every tile through the network and the decoding, its rows moved onto the
// resized image; the tiles' tables gathered in tile order.
det_dict detect_tiles(od_pred& detector, const split_result& tiles, int pred_margin, int h_resize,
                      int w_resize, pred_timings& tm, const stopwatch& since_start) {
  det_dict result_dets;
  // Stops at the shorter list, because a tile without a location could not be placed.
  for (std::size_t i = 0; i < tiles.tiles.size() && i < tiles.locs.size(); ++i) {
    // timed_stage adds to its timer, so tm.detect and tm.filter_conf end up as sums over the
    // tiles.
    const im_detect_result out = timed_stage("im_detect", tm.detect, since_start, [&] {
      return detector.im_detect(net_handle(detector._caffe_net), tiles.tiles[i]);
    });
    det_dict tile_dets = timed_stage("filter_result", tm.filter_conf, since_start,
                                     [&] { return detector.filter_result(out.scores, out.boxes); });
    // Placing needs this tile's own location, so it must come before the rows are merged with
    // those of other tiles.
    for (auto& [name, rows] : tile_dets)
      place_tile_rows(rows, tiles.locs[i], pred_margin, h_resize, w_resize);
    gather_tile(result_dets, std::move(tile_dets));
  }
  return result_dets;
}

}  // namespace

pred_result run_image_prediction(od_pred& detector, const image& im_inp) {
  const stopwatch since_start;
  pred_result res;
  pred_timings& tm = res.tm;
  const auto pred_margin = detector._args.whole_int("bbox_pred_margin");

  const auto caffemodel = detector._args.text("caffemodel");
  if (!caffemodel)
    throw std::invalid_argument("pred_img: the option caffemodel (--net) is not set");
  // Checked ahead of init_caffe, so that missing weights give a logged error and an empty result
  // without an attempt to set up the network.
  if (!weights_exist(*caffemodel)) {
    log::error("{} not exist!", *caffemodel);
    tm.total = since_start.seconds();
    return res;
  }

  stopwatch init_clock;
  detector.init_caffe();
  tm.init = init_clock.seconds();

  // Tests the caller's image before the hook sees it. This returns quietly, whereas the same
  // defect in the hook's result throws in check_image_kind.
  if (im_inp.empty() || im_inp.dims != 2) {
    log::error("incorrect image!");
    tm.total = since_start.seconds();
    return res;
  }
  // The size of the caller's image; the region of interest below is worked out from the hook's
  // image instead, which may differ in size.
  const int h_inp = im_inp.rows, w_inp = im_inp.cols;
  const image im = detector.before_pred_image(im_inp);
  check_image_kind(im);
  log::debug_lazy([&] { return "pred image with args: " + detector._args.to_string(); });

  const cv::Rect roi = region_of_interest(detector._args, im.rows, im.cols);
  const image im_roi = im(roi);

  resize_result resized = timed_stage("resize_image", tm.resize, since_start, [&] {
    resize_result r = resize(im_roi, detector._args.whole_int("resize_w"),
                             detector._args.whole_int("resize_h"),
                             detector._args.number("resize_scale"));
    log::debug("im_resize: w({}) x h({}) -> w({}) x h({}), scale_w={}, scale_h={}", w_inp, h_inp,
               r.im.cols, r.im.rows, r.scale_w, r.scale_h);
    return r;
  });
  // resized.im is given away here; only its scales are read from now on.
  image im_resize = std::move(resized.im);
  res.marks.resize_scale_w = resized.scale_w;
  res.marks.resize_scale_h = resized.scale_h;
  const int h_resize = im_resize.rows, w_resize = im_resize.cols;

  if (detector._args.switch_on("gray_image")) {
    image grey;
    // The round trip through one channel leaves three equal channels, so the image keeps the
    // layout that split and the network get without the option.
    cv::cvtColor(im_resize, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, im_resize, cv::COLOR_GRAY2BGR);
  }

  stopwatch split_clock;
  split_result tiles = split(im_resize, detector._args.whole_int("splits_num"),
                             detector._args.whole_int("splits_kernel"),
                             detector._args.whole_int("splits_pad"));
  tm.split = split_clock.seconds();
  // Taken before the whole-image tile is added, so the marks hold the locations of the split tiles
  // only.
  res.marks.split_locs = tiles.locs;
  // Made from im_resize after the grey step, so this tile matches the others in colour.
  if (detector._whole_image_pass) add_whole_image_tile(tiles, im_resize);

  det_dict result_dets =
      detect_tiles(detector, tiles, pred_margin, h_resize, w_resize, tm, since_start);

  // Rows are in resized-image coordinates at this point; the frame carries the sizes, scales and
  // region corner that relate them to the input image.
  sequence_frame frame;
  frame.h_inp = h_inp;
  frame.w_inp = w_inp;
  frame.h_resize = h_resize;
  frame.w_resize = w_resize;
  frame.resize_scale_w = resized.scale_w;
  frame.resize_scale_h = resized.scale_h;
  frame.roi_origin = roi.tl();
  res.dets = run_postprocess_sequence(detector, std::move(result_dets), frame, tm, res.marks,
                                      since_start);
  // Runs from the top of the function, so it includes the checks and the hook, which have no timer
  // of their own here, and can exceed the sum of the stages.
  tm.total = since_start.seconds();
  return res;
}

}  // namespace odp
