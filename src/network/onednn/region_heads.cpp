/*
 * Runs the network's heads on regions pooled from the feature maps, a chunk of rows at a time.
 * run() splits the regions into chunks, pools each chunk from every feature blob, feeds the pooled
 * blobs to one primitive_sequence and copies the real rows into the outputs. Chunks are padded up
 * to a few fixed row counts so that few instances are needed. The pooled and output storage is
 * kept between runs, so the returned matrices are views that a later run may overwrite.
 */
#include "network/onednn/region_heads.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "network/onednn/layers/row_step.h"
#include "network/onednn/region_pooling_step.h"

namespace odp::onednn {
namespace {

// Row count a chunk is padded to: 3 rows give 4, and 13 give (13 + 7) / 8 * 8 = 16.
int bucket_of(int rows, int chunk) {
  if (rows <= 4) return rows <= 1 ? 1 : rows <= 2 ? 2 : 4;
  return std::min(chunk, (rows + 7) / 8 * 8);
}

// Storage of at least `rows` x `cols`, kept when large enough; a view of
// exactly that (OpenCV's view of no rows would have no columns either).
cv::Mat kept_rows(cv::Mat& storage, int rows, int cols) {
  if (rows == 0) return cv::Mat(0, cols, CV_32F);
  // Fewer rows than before reuse the storage; more rows or another width allocate it anew, without
  // the old contents.
  if (storage.rows < rows || storage.cols != cols) storage.create(rows, cols, CV_32F);
  return storage.rowRange(0, rows);
}

}  // namespace

// 300 rows in chunks of 128 give rows 0 to 127 and 128 to 255 in buckets of 128, then 44 rows from
// 256 in a bucket of 48. No rows give no chunks.
std::vector<row_chunk> row_chunks(int rows, int chunk) {
  if (chunk <= 0 || chunk % 8 != 0)
    throw std::invalid_argument(fmt::format("row chunks of {} rows: not a positive multiple of 8", chunk));
  if (rows < 0) throw std::invalid_argument(fmt::format("row chunks of {} rows: negative", rows));
  std::vector<row_chunk> out;
  for (int offset = 0; offset < rows; offset += chunk) {
    const int n = std::min(chunk, rows - offset);
    out.push_back({offset, n, bucket_of(n, chunk)});
  }
  return out;
}

// Buckets never shrink as rows grow, so comparing with the last one is enough to drop duplicates.
// A chunk of 16 gives 1, 2, 4, 8, 16.
std::vector<int> row_buckets(int chunk) {
  std::vector<int> out;
  for (int r = 1; r <= chunk; ++r)
    if (out.empty() || out.back() != bucket_of(r, chunk)) out.push_back(bucket_of(r, chunk));
  return out;
}

region_heads::region_heads(std::vector<parsed_layer> pooling, std::vector<parsed_layer> rows,
                           network_precision precision)
    : pooling_(std::move(pooling)), pooled_(pooling_.size()) {
  std::vector<std::string> inputs;
  for (const auto& l : pooling_) {
    if (!pools_regions_itself(l))
      throw layer_failure(l.name, l.type, fmt::format("layer '{}' ({}): a region pooling of this form", l.name, l.type));
    // The sequence's inputs are named in the order of the pooling layers, the order in which run()
    // passes the pooled blobs.
    inputs.push_back(l.tops.at(0));
  }
  // One instance per row count is kept (instances are per row count and
  // thread count: a pass on another thread count makes its own and lets
  // the least recent go); they share the activation memory.
  sequence_ = std::make_unique<primitive_sequence>(std::move(rows), inputs, std::vector<std::string>{"cls_prob", "bbox_pred"},
                                        row_buckets(CHUNK_ROWS).size(), precision);
}

region_heads::region_heads(std::vector<parsed_layer> pooling, std::unique_ptr<primitive_sequence> sequence)
    : pooling_(std::move(pooling)), sequence_(std::move(sequence)), pooled_(pooling_.size()) {}

region_heads::~region_heads() = default;

std::unique_ptr<region_heads> region_heads::sibling() const {
  // The new object shares the weights through the sequence's sibling but starts with empty pooled
  // and output storage of its own.
  return std::unique_ptr<region_heads>(new region_heads(pooling_, sequence_->sibling()));
}

// Shapes of the pooled blobs for `rows` regions, the channel count taken from axis 1 of each
// feature blob. Expects one blob per pooling layer, which run() checks first.
std::vector<std::vector<int>> region_heads::input_shapes(const std::vector<cv::Mat>& features, int rows) const {
  std::vector<std::vector<int>> shapes;
  for (std::size_t k = 0; k < pooling_.size(); ++k) {
    const cv::Mat& f = features[k];
    if (f.dims != 4)
      throw std::runtime_error(fmt::format("layer '{}' ({}): the features have {} axes, not 4", pooling_[k].name,
                                           pooling_[k].type, f.dims));
    shapes.push_back(pooled_shape(pooling_[k], rows, f.size[1]));
  }
  return shapes;
}

region_heads::outputs region_heads::run(const std::vector<cv::Mat>& features, const cv::Mat& rois) {
  if (features.size() != pooling_.size())
    throw std::logic_error("region_heads::run: one feature blob per region pooling layer");
  const int regions = rois.rows;
  macs_ = 0;
  const std::vector<row_chunk> chunks = row_chunks(regions, CHUNK_ROWS);
  // The outputs' widths: from the instance for the first chunk, or of one row.
  const std::vector<std::vector<int>> widths_of =
      sequence_->output_shapes(input_shapes(features, chunks.empty() ? 1 : chunks.front().bucket));
  // Values per region: the product of all axes after the first, so 16 x 21 x 1 x 1 gives 21.
  // Output 0 is cls_prob, 1 is bbox_pred.
  const auto width = [&](std::size_t k) {
    int w = 1;
    for (std::size_t a = 1; a < widths_of[k].size(); ++a) w *= widths_of[k][a];
    return w;
  };
  // With no regions these have no rows but still the right number of columns, and the loop below
  // is skipped.
  outputs out{kept_rows(cls_, regions, width(0)), kept_rows(bbox_, regions, width(1))};
  for (const row_chunk& c : chunks) {
    const std::vector<std::vector<int>> shapes = input_shapes(features, c.bucket);
    std::vector<cv::Mat> inputs;
    for (std::size_t k = 0; k < pooling_.size(); ++k) {
      // Storage for a whole chunk, zeros at first: padded rows hold
      // finite values of earlier chunks.
      std::vector<int> full = shapes[k];
      // Sized for a full chunk whatever this one's bucket, so a short last chunk does not cause a
      // new allocation; only a change of the other axes does.
      full[0] = CHUNK_ROWS;
      if (pooled_[k].dims != 4 || !std::equal(full.begin(), full.end(), pooled_[k].size.p))
        pooled_[k] = cv::Mat(full, CV_32F, cv::Scalar(0));
      std::vector<int> real = shapes[k];
      real[0] = c.rows;
      // Pooling writes the real rows only, while the sequence's input below covers the whole
      // bucket over the same memory.
      cv::Mat view(real, CV_32F, pooled_[k].ptr<float>());
      pool_regions(pooling_[k], features[k], feature_layout::nchw, rois.rowRange(c.offset, c.offset + c.rows), view);
      inputs.emplace_back(shapes[k], CV_32F, pooled_[k].ptr<float>());
    }
    const std::vector<cv::Mat>& got = sequence_->run(inputs);
    for (std::size_t k = 0; k < 2; ++k) {
      const cv::Mat rows = rows_of(got[k]);
      // Also guards the copy below: copyTo reallocates a destination of another size, and the
      // values would then miss the output.
      if (rows.rows != c.bucket || rows.cols != width(k))
        throw std::runtime_error(fmt::format("the heads give {} x {} for {} regions, not one row of {} per region",
                                             rows.rows, rows.cols, c.bucket, width(k)));
      cv::Mat dst = (k == 0 ? out.cls_prob : out.bbox_pred).rowRange(c.offset, c.offset + c.rows);
      // Copied out before the next chunk's run overwrites the sequence's results; the padded rows
      // are dropped.
      rows.rowRange(0, c.rows).copyTo(dst);
    }
    // Counts the real rows' share: 44 regions in a bucket of 48 add 44/48 of the work. The product
    // is a double before the division, so the fraction is kept.
    macs_ += sequence_->last_macs() * c.rows / c.bucket;
  }
  return out;
}

}  // namespace odp::onednn
