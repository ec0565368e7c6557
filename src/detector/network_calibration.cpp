/*
 * Gives an int8 network the value range of each blob its int8 layers read, either from a table on
 * disk or by running sample images through the network first. When the table has to be made,
 * sampled images are decoded, cut into tiles and passed through the network, every blob's values
 * pile up in one histogram per blob, and a rule turns each histogram into a range. The table also
 * carries digests of the network files and the blob settings, against which a later run checks it.
 * The network is reached only through the three callbacks of int8_network, and its ranges are
 * handed over last, after any observing pass.
 */
#include "detector/network_calibration.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <od_pred/image_limits.h>
#include <od_pred/image_listing.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>

#include "common/input_file.h"
#include "common/writable_text.h"
#include "detector/calibration_inputs.h"
#include "network/caffe_net.h"
#include "network/calibration/activation_histogram.h"
#include "network/calibration/table_file.h"
#include "network/files/network_file_digest.h"
#include "network/files/network_file_limits.h"
#include "network/im_detect.h"
#include "network/image_run_error.h"

namespace odp {
namespace fs = std::filesystem;
using namespace calibration;

namespace {

// One image of the folder as pred_img receives it (decoded as stored), or
// empty, with the reason logged, when calibration cannot use it.
image calibration_image(const fs::path& file, const image_limits& limits) {
  const std::string shown = escaped_for_log(file.string());
  std::string bytes;
  try {
    bytes = read_input_file(file, "image file", limits.max_bytes, max_image_bytes_variable);
  } catch (const std::runtime_error& e) {
    log::warning("int8 calibration leaves out {}", escaped_for_log(e.what()));
    return {};
  }
  if (bytes.empty()) {
    log::warning("int8 calibration leaves out image file '{}': it is empty", shown);
    return {};
  }
  image im;
  try {
    // The cv::Mat header only borrows the memory of `bytes`, so the string has to live until the
    // decode returns. IMREAD_UNCHANGED keeps the stored depth, so a 16-bit PNG arrives as 16-bit
    // and is turned away below instead of being silently reduced to 8 bits.
    im = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()),
                      cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    log::warning("int8 calibration leaves out image file '{}': it does not decode ({})", shown,
                 e.what());
    return {};
  }
  // imdecode reports most undecodable data by returning an empty image, not by throwing, so this
  // test is needed besides the catch above.
  if (im.empty() || im.dims != 2 || im.depth() != CV_8U) {
    log::warning("int8 calibration leaves out image file '{}': not an 8-bit image", shown);
    return {};
  }
  return im;
}

// Every tile of `im` through `net`, each blob's values into its histogram.
void observe_image(const od_pred& detector, const int8_network& net, const image& im,
                   const std::string& name, std::map<std::string, activation_histogram>& seen) {
  for (const image& tile : network_tiles(detector, im)) {
    const double scale = image_scale(tile.rows, tile.cols);
    const cv::Mat blob = image_blob(tile, scale);
    // Blobs are laid out as N, C, H, W, so sizes 2 and 3 are the height and width of the blob the
    // network receives, not of the tile before scaling.
    const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                           static_cast<float>(scale)};
    net.observe(blob, info, [&](const std::string& blob_name, const cv::Mat& values) {
      // The histogram reads the values through one pointer as a single run, so a matrix with gaps
      // between its rows is first cloned into contiguous memory.
      const cv::Mat plain = values.isContinuous() ? values : values.clone();
      CV_Assert(plain.depth() == CV_32F);
      try {
        // The first sight of a blob creates its histogram; later tiles and images add to the same
        // one. The count covers all dimensions: a single-channel matrix of 1x64x10x10 gives 6400
        // values.
        seen[blob_name].add(plain.ptr<float>(), plain.total() * plain.channels());
      } catch (const std::invalid_argument&) {
        // The exception type is changed on purpose: observe_images treats std::invalid_argument as
        // a reason to skip the image, while a plain std::runtime_error passes its handlers and
        // ends the calibration.
        throw std::runtime_error(fmt::format(
            "int8 calibration: blob '{}' holds a value that is not finite on image '{}'",
            escaped_for_log(blob_name), escaped_for_log(name)));
      }
    });
  }
}

std::string digest_of(const std::optional<std::string>& path, bool definition,
                      const network_file_limits& limits) {
  // An option that is not set gets a fixed text in place of a digest, so the expectation can still
  // be built without a file to read.
  if (!path) return "(none)";
  return file_digest(*path, definition ? limits.max_definition_bytes : limits.max_weights_bytes,
                     definition ? max_definition_bytes_variable : max_weights_bytes_variable);
}

}  // namespace

void check_calibration_asked(network_precision precision, const std::string& calibration) {
  if (precision == network_precision::int8 && calibration.empty())
    throw std::runtime_error(
        "--precision int8 needs a calibration table: give --calibration FILE (_calibration); "
        "where FILE does not exist it is made first, on images of --img_dir");
  if (precision != network_precision::int8 && !calibration.empty())
    throw std::runtime_error(fmt::format(
        "--calibration {}: a calibration table is only used with --precision int8, and this "
        "run's precision is {}",
        escaped_for_log(calibration), network_precision_name(precision)));
}

// The callbacks hold `net` by reference and do not keep it alive, so the result must not be used
// after the network is gone.
int8_network int8_network_of(caffe::Net& net) {
  int8_network out;
  out.inputs = [&net] { return net.int8_inputs(); };
  out.observe = [&net](const cv::Mat& data, const float im_info[3], const blob_observer& seen) {
    net.forward_observed(data, im_info, seen);
  };
  out.use = [&net](const int8_ranges& ranges) { net.use_int8(ranges); };
  return out;
}

table_expectation table_expectation_of(const od_pred& detector) {
  const network_file_limits limits = network_file_limits_from_environment();
  const auto path = [&](const char* name) {
    return detector._args.has(name) ? detector._args.text(name) : std::nullopt;
  };
  return {digest_of(path("prototxt"), true, limits), digest_of(path("caffemodel"), false, limits),
          blob_settings(detector._args, detector._whole_image_pass)};
}

blob_statistics observe_images(const od_pred& detector, const int8_network& net) {
  const std::string img_dir = image_folder(detector._args);
  const std::vector<std::string> all = list_jpg_names(img_dir);
  // A setting of 0 or below counts as 1. Without the lower bound, -1 would become a huge
  // std::size_t in the cast and ask for practically every image.
  const std::vector<std::string> names =
      spread_names(all, static_cast<std::size_t>(std::max(1, detector._calibration_images)));
  const image_limits limits = image_limits_from_environment();
  log::info("int8 calibration on {} of the {} images in {}", names.size(), all.size(),
            escaped_for_log(img_dir));
  blob_statistics out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const image im = calibration_image(fs::path(img_dir) / names[i], limits);
    if (im.empty()) continue;
    // Only these two exception types cost a single image; anything else leaves the loop and no
    // statistics are returned.
    try {
      observe_image(detector, net, im, names[i], out.histograms);
    } catch (const image_run_error& e) {
      log::warning("int8 calibration leaves out image '{}': {}", escaped_for_log(names[i]),
                   e.what());
      continue;
    } catch (const std::invalid_argument& e) {  // an image the steps before the network refuse
      log::warning("int8 calibration leaves out image '{}': {}", escaped_for_log(names[i]),
                   e.what());
      continue;
    }
    // Reached only when every tile of the image went through, so the list names the images in the
    // order they were run.
    out.images.push_back(names[i]);
    log::debug("int8 calibration {}/{} {}", i + 1, names.size(), escaped_for_log(names[i]));
  }
  if (out.images.empty())
    throw std::runtime_error(fmt::format(
        "int8 calibration found no usable image among the {} .jpg files of '{}'", all.size(),
        escaped_for_log(img_dir)));
  return out;
}

calibration_table table_of(const blob_statistics& statistics, const std::vector<std::string>& blobs,
                           const table_expectation& expected, const range_rule& rule) {
  calibration_table table;
  table.prototxt_digest = expected.prototxt_digest;
  table.caffemodel_digest = expected.caffemodel_digest;
  table.options = expected.options;
  table.rule = rule;
  table.images = statistics.images;
  // Only the requested blobs get a range: with histograms for five blobs and two requested, the
  // table holds two ranges and the other three are ignored.
  for (const std::string& blob : blobs) {
    const auto h = statistics.histograms.find(blob);
    if (h == statistics.histograms.end())
      throw std::runtime_error(fmt::format(
          "int8 calibration: the network never showed blob '{}', which an int8 layer reads",
          escaped_for_log(blob)));
    table.ranges[blob] = choose_range(h->second, rule);
  }
  return table;
}

calibration_table calibrate_on_images(const od_pred& detector, const int8_network& net,
                                      const table_expectation& expected, const range_rule& rule) {
  // C++ does not fix whether the passes or net.inputs() is evaluated first, so the list of inputs
  // must not depend on the passes having run.
  return table_of(observe_images(detector, net), net.inputs(), expected, rule);
}

void use_calibration(const od_pred& detector, const int8_network& net) {
  const fs::path file = detector._calibration;
  // Computed before the branch because both sides need it: one compares the table read with it,
  // the other stores it in the new table.
  const table_expectation expected = table_expectation_of(detector);
  const std::string shown = escaped_for_log(file.string());
  calibration_table table;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing counts as existing and
  // goes to the reading branch; no new table is made in its place.
  if (fs::exists(fs::symlink_status(file, ec))) {
    table = read_calibration_table(file);
    check_calibration_table(table, expected, net.inputs(), file.string());
    log::info("int8 ranges of {} blobs from calibration table {} ({} images, rule {})",
              table.ranges.size(), shown, table.images.size(), rule_text(table.rule));
  } else {
    // Found before the passes, not after them.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
      throw std::runtime_error(fmt::format(
          "calibration table '{}' cannot be written: its folder '{}' does not exist", shown,
          escaped_for_log(folder.string())));
    table = calibrate_on_images(detector, net, expected, default_range_rule());
    // Written only once calibration has succeeded, so passes that fail leave no table behind for a
    // later run to pick up.
    write_calibration_table(file, table);
    log::info("int8 calibration: the ranges of {} blobs on {} images (rule {}) written to {}",
              table.ranges.size(), table.images.size(), rule_text(table.rule), shown);
  }
  int8_ranges ranges;
  ranges.by_blob = table.ranges;
  net.use(ranges);
}

}  // namespace odp
