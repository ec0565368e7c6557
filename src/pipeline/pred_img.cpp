/*
 * Runs a whole prediction: prepares the image, detects on each tile and hands the gathered rows to
 * run_postprocess_sequence. Coordinates start relative to a tile, are moved into the resized image
 * by place_tile_rows, and reach the input image only in the postprocess sequence, which gets the
 * needed sizes, factors and origin in a sequence_frame. Missing weights or an unusable input image
 * end the run early with no detections and only the timings reached so far; other bad settings
 * throw.
 */
#include "pipeline/pred_img.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "common/log.h"
#include "common/stopwatch.h"
#include "detector/od_pred.h"
#include "network/resize.h"
#include "network/split.h"
#include "pipeline/coordinates.h"
#include "pipeline/postprocess_sequence.h"
#include "pipeline/tile_assembly.h"

namespace odp {
namespace {

bool weights_exist(const std::string& path) {
  // The overload taking an error code reports a failed lookup as false instead of throwing, so an
  // unreadable path is handled like missing weights.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void check_image_kind(const image& im) {
  // Checked again although the input was tested, because before_pred_image may hand back a
  // different image, and the region cut needs two dimensions.
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument("pred_img: before_pred_image returned an empty image");
  if (im.depth() != CV_8U)
    throw std::invalid_argument(fmt::format(
        "pred_img: the image must be 8-bit, got an image of type {} ({} x {})",
        cv::typeToString(im.type()), im.cols, im.rows));
}

}  // namespace

pred_result predict_image(od_pred& det, const image& im_inp) {
  const stopwatch since_start;
  pred_result res;
  pred_timings& tm = res.tm;
  const auto pred_margin = static_cast<int>(det._args.whole("bbox_pred_margin"));

  const auto caffemodel = det._args.text("caffemodel");
  if (!caffemodel)
    throw std::invalid_argument("pred_img: the option caffemodel (--net) is not set");
  if (!weights_exist(*caffemodel)) {
    log::error("{} not exist!", *caffemodel);
    tm.total = since_start.seconds();
    return res;
  }

  stopwatch init_clock;
  // Comes before the image check, so an unusable image still leaves tm.init filled, and before the
  // tile loop, which passes the network to im_detect.
  det.init_caffe();
  tm.init = init_clock.seconds();

  if (im_inp.empty() || im_inp.dims != 2) {
    log::error("incorrect image!");
    tm.total = since_start.seconds();
    return res;
  }
  const int h_inp = im_inp.rows, w_inp = im_inp.cols;
  const image im = det.before_pred_image(im_inp);
  check_image_kind(im);
  log::debug_lazy([&] { return "pred image with args: " + det._args.to_string(); });

  const cv::Rect roi = region_of_interest(det._args, im.rows, im.cols);
  // A view on the pixels of im, not a copy.
  const image im_roi = im(roi);

  stopwatch resize_clock;
  resize_result resized = resize(im_roi, static_cast<int>(det._args.whole("resize_w")),
                                 static_cast<int>(det._args.whole("resize_h")),
                                 det._args.number("resize_scale"));
  // Only the image is moved out; the two scale factors in resized are still read further down.
  image im_resize = std::move(resized.im);
  res.marks.resize_scale_w = resized.scale_w;
  res.marks.resize_scale_h = resized.scale_h;
  const int h_resize = im_resize.rows, w_resize = im_resize.cols;
  log::debug("im_resize: w({}) x h({}) -> w({}) x h({}), scale_w={}, scale_h={}", w_inp, h_inp,
             w_resize, h_resize, resized.scale_w, resized.scale_h);
  tm.resize = resize_clock.seconds();
  log::debug("resize_image={:.3f}, tm_total={:.3f}", tm.resize, since_start.seconds());

  if (det._args.switch_on("gray_image")) {
    image grey;
    cv::cvtColor(im_resize, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, im_resize, cv::COLOR_GRAY2BGR);
  }

  stopwatch split_clock;
  // The tiles are views into im_resize, so it has to stay alive and unchanged until the loop ends.
  // Any grey conversion is therefore done before the cut.
  split_result tiles = split(im_resize, static_cast<int>(det._args.whole("splits_num")),
                             static_cast<int>(det._args.whole("splits_kernel")),
                             static_cast<int>(det._args.whole("splits_pad")));
  tm.split = split_clock.seconds();
  res.marks.split_locs = tiles.locs;

  det_dict result_dets;
  for (std::size_t i = 0; i < tiles.tiles.size() && i < tiles.locs.size(); ++i) {
    stopwatch detect_clock;
    const detect_output out = det.im_detect(det._caffe_net.get(), tiles.tiles[i]);
    const double tm_detect = detect_clock.seconds();
    // Detection and filter times are sums over all tiles, unlike the single assignments for
    // resizing and splitting.
    tm.detect += tm_detect;
    log::debug("im_detect={:.3f}, tm_total={:.3f}", tm_detect, since_start.seconds());

    stopwatch filter_clock;
    det_dict tile_dets = det.filter_result(out.scores, out.boxes);
    const double tm_filter = filter_clock.seconds();
    tm.filter_conf += tm_filter;
    log::debug("filter_result={:.3f}, tm_total={:.3f}", tm_filter, since_start.seconds());

    // Rows must be placed before they are gathered, since the origin differs per tile and is no
    // longer known afterwards. With a tile at x1 = 100 and a margin of 2, a box from x 10.7 to
    // 50.2 becomes 108 to 152, if the image is that wide.
    for (auto& [name, rows] : tile_dets)
      place_tile_rows(rows, tiles.locs[i], pred_margin, h_resize, w_resize);
    gather_tile(result_dets, std::move(tile_dets));
  }

  sequence_frame frame;
  frame.h_inp = h_inp;
  frame.w_inp = w_inp;
  frame.h_resize = h_resize;
  frame.w_resize = w_resize;
  frame.resize_scale_w = resized.scale_w;
  frame.resize_scale_h = resized.scale_h;
  // The region's top-left corner, added back once the rows have been divided by the resize
  // factors.
  frame.roi_origin = roi.tl();
  res.dets = run_postprocess_sequence(det, std::move(result_dets), frame, tm, res.marks,
                                      since_start);
  tm.total = since_start.seconds();
  return res;
}

}  // namespace odp
