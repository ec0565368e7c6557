#pragma once
// The values of a layer's weight blobs read straight out of a weights file
// held in memory (a read-only file mapping): each blob is copied into a
// matrix of its own (owned and aligned, whatever the alignment of its
// bytes in the file), and the pages of the file already copied are let go
// as the copy goes on, so that the values exist once in the process.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "network/files/weights_file.h"

namespace odp {

// A fault of the values of a blob (their count, their form).
struct weights_read_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether every blob of `entry` (a layer entry of weights_layers over
// `bytes`) holds its values as single-precision `data`, packed, unpacked
// or both: the form read_blobs reads. Blobs of double-precision values or
// of OpenCV's raw_data are not. `file` names the file in errors.
bool blobs_in_float_data(std::string_view bytes, const weights_layer& entry, const std::string& file);

// What becomes of the pages read: kept, or let go (for `bytes` that are a
// read-only file mapping only: other memory would lose its values).
enum class pages_read { kept, let_go };

// The blobs of `entry` in order, each a CV_32F matrix of its shape's dims
// (1 x n for a shape of one dim or none). Throws weights_read_error naming
// `file`, the layer and the blob when a blob's values do not fill its
// shape, or it holds values in another form (blobs_in_float_data).
std::vector<cv::Mat> read_blobs(std::string_view bytes, const weights_layer& entry, const std::string& file,
                                pages_read pages = pages_read::kept);

}  // namespace odp
