#pragma once
// int8 calibration of a network: its ranges from the detector's calibration
// table (_calibration), which is made first, on images of the image folder,
// when it does not exist.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include <od_pred/network_precision.h>

#include "network/calibration/activation_histogram.h"
#include "network/calibration/calibration_table.h"
#include "network/calibration/table_check.h"
#include "network/int8_ranges.h"

namespace odp {

class od_pred;
namespace caffe {
class Net;
}

// What calibration asks of a network built for int8: the blobs its int8
// layers read, one single-precision pass that shows each of them to
// `seen`, and taking the ranges.
using blob_observer = std::function<void(const std::string& blob, const cv::Mat& values)>;
struct int8_network {
  std::function<std::vector<std::string>()> inputs;
  std::function<void(const cv::Mat& data, const float im_info[3], const blob_observer& seen)> observe;
  std::function<void(const int8_ranges& ranges)> use;
};

// Throws std::runtime_error saying why when `precision` int8 comes without
// a calibration table, or a table (`calibration` not empty) without int8.
void check_calibration_asked(network_precision precision, const std::string& calibration);

// `net` as calibration uses it.
int8_network int8_network_of(caffe::Net& net);

// What a table of this run must hold: the fingerprints of the detector's
// network files and its blob_settings.
calibration::table_expectation table_expectation_of(const od_pred& detector);

// What the calibration passes saw: the images used, in order, and a
// histogram per blob.
struct blob_statistics {
  std::vector<std::string> images;
  std::map<std::string, calibration::activation_histogram> histograms;
};

// Passes over up to detector._calibration_images images of the option
// img_dir (spread_names of its ".jpg" names), each cut into the tiles
// pred_img makes (network_tiles). An image that cannot be read or decoded
// into an 8-bit image, that the steps before the network refuse or that the
// network cannot run, is logged and left out. Throws std::runtime_error
// when img_dir is not set or holds no usable image, or when a blob shows a
// value that is not finite (naming the blob and the image).
blob_statistics observe_images(const od_pred& detector, const int8_network& net);

// The table of `statistics` for this run: the ranges of `blobs` (the int8
// inputs) by `rule`. Throws std::runtime_error naming a blob of `blobs`
// the passes never showed.
calibration::calibration_table table_of(const blob_statistics& statistics,
                                        const std::vector<std::string>& blobs,
                                        const calibration::table_expectation& expected,
                                        const calibration::range_rule& rule);

// A new table for this run: table_of(observe_images(...)).
calibration::calibration_table calibrate_on_images(const od_pred& detector, const int8_network& net,
                                                   const calibration::table_expectation& expected,
                                                   const calibration::range_rule& rule);

// Gives `net` its ranges from the table detector._calibration: read and
// checked against this run (check_calibration_table) when the file exists,
// otherwise made by calibrate_on_images with the default rule and written
// there first (a folder of the file that does not exist is an error before
// any pass). Logs at info which it did.
void use_calibration(const od_pred& detector, const int8_network& net);

}  // namespace odp
