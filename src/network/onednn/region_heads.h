#pragma once
// Region heads with convolutions, pooling, BatchNorm/Scale, eltwise or
// concat on the pooled regions: the region pooling as our own code on
// plain layout, then the layers after it as one primitive_sequence whose
// batch is the regions. The regions go through in chunks of at most
// CHUNK_ROWS, each padded up to one of a few row counts (row_chunks), so
// that the primitives are made once per row count and kept, not per image;
// regions are independent of each other, so padded rows cost time only.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "network/onednn/primitive_sequence.h"
#include "network/onednn/parsed_layer.h"

namespace odp::onednn {

// One chunk of the regions: `rows` real rows from `offset`, run as
// `bucket` rows.
struct row_chunk {
  int offset = 0, rows = 0, bucket = 0;
  bool operator==(const row_chunk& o) const { return offset == o.offset && rows == o.rows && bucket == o.bucket; }
};

// `rows` regions in chunks of `chunk` rows (a multiple of 8), the last
// one padded to the smallest of 1, 2, 4 and the multiples of 8 holding it.
// Throws std::invalid_argument for a chunk that is not a positive multiple
// of 8 or negative rows.
std::vector<row_chunk> row_chunks(int rows, int chunk);

// Every row count row_chunks runs with `chunk`, ascending.
std::vector<int> row_buckets(int chunk);

class region_heads {
 public:
  static constexpr int CHUNK_ROWS = 64;

  // `pooling`: the region pooling layers (each reading a trunk blob and
  // the regions, pools_regions_itself); `rows`: the layers after them in
  // definition order, reading only the pooled blobs and each other and
  // making cls_prob and bbox_pred with one row per region; convolutions
  // and inner products in `precision`. Throws layer_failure naming a
  // layer the sequence cannot take.
  region_heads(std::vector<parsed_layer> pooling, std::vector<parsed_layer> rows,
               network_precision precision = network_precision::fp32);
  ~region_heads();
  region_heads(const region_heads&) = delete;
  region_heads& operator=(const region_heads&) = delete;

  struct outputs {
    cv::Mat cls_prob, bbox_pred;  // R rows each, valid until the next run
  };
  // The heads on `rois` (R x 5, R >= 0), `features[k]` the blob pooling
  // layer k reads. Throws std::runtime_error naming the layer that cannot
  // run on these inputs.
  outputs run(const std::vector<cv::Mat>& features, const cv::Mat& rois);

  // Multiply-accumulates of the last run's real rows.
  double last_macs() const { return macs_; }

  // Other heads of these layers reading this one's weights, with their own
  // primitives and buffers (primitive_sequence::sibling).
  std::unique_ptr<region_heads> sibling() const;
  // Bytes of the sequence's activation memory.
  std::size_t activation_bytes() const { return sequence_->activation_bytes(); }

 private:
  region_heads(std::vector<parsed_layer> pooling, std::unique_ptr<primitive_sequence> sequence);
  std::vector<std::vector<int>> input_shapes(const std::vector<cv::Mat>& features, int rows) const;

  std::vector<parsed_layer> pooling_;
  std::unique_ptr<primitive_sequence> sequence_;
  std::vector<cv::Mat> pooled_;  // per pooling layer: CHUNK_ROWS rows, kept
  cv::Mat cls_, bbox_;           // the outputs' rows, kept at the largest count seen
  double macs_ = 0;
};

}  // namespace odp::onednn
