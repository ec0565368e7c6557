#pragma once
// A layer of the heads run on the regions' rows, when every layer of the
// heads runs on rows (inner products and the like): a step made once, at
// start-up, and run on each pass on exactly the real proposals.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "network/onednn/weight_store.h"

#include <od_pred/network_precision.h>

namespace odp::onednn {

// What the steps are made with.
struct row_setup {
  const dnnl::engine& engine;
  dnnl::stream& stream;
  network_precision precision;
  const std::set<std::string>& channels_last;  // trunk blobs that come N x H x W x C
  // Where steps keep weights they make (by layer name), shared by the
  // executors of one network; none: each step keeps its own.
  weight_store* weights = nullptr;
};

class row_step {
 public:
  virtual ~row_step() = default;
  // The output for `in` (the values of the layer's bottoms), valid until
  // the next run; adds the multiply-accumulates it did to `macs`.
  virtual cv::Mat run(const std::vector<cv::Mat>& in, double& macs) = 0;
  // Columns of the output when its first input has `in` columns (-1:
  // unknown), for passes without proposals.
  virtual int columns(int in) const { return in; }
  // A layer of several tops (Split, Slice): one output per top, and the
  // columns of each; the others' run and columns as one top.
  virtual std::vector<cv::Mat> run_tops(const std::vector<cv::Mat>& in, double& macs) { return {run(in, macs)}; }
  virtual std::vector<int> top_columns(int in) const { return {columns(in)}; }
};

// Caffe's axis of an inner product: the values from it on are one row, the
// axes before it count the rows; `axes` when `axis` is outside them.
std::size_t first_value_axis(int axis, std::size_t axes);

// The matrix product of `desc` and `attr` made for `threads` OpenMP threads
// (a primitive runs on the threads it was made for), from `made` or made
// now and kept there.
dnnl::matmul& matmul_on_threads(std::vector<std::pair<int, dnnl::matmul>>& made, const dnnl::matmul::desc& desc,
                                const dnnl::primitive_attr& attr, const dnnl::engine& engine, int threads);

// Rows of `m` (axis 0) as a 2-D view.
inline cv::Mat rows_of(const cv::Mat& m) { return m.dims <= 2 ? m : m.reshape(1, m.size[0]); }

// Storage for an output of `total` values, kept from pass to pass at the
// largest size seen.
inline float* kept_storage(cv::Mat& storage, std::size_t total) {
  if (storage.total() < total) storage.create(1, static_cast<int>(std::max<std::size_t>(total, 1)), CV_32F);
  return storage.ptr<float>();
}

}  // namespace odp::onednn

namespace odp::onednn {

// One of OpenCV's layers run on `inputs` into `storage` (kept between
// passes at the largest size seen), as OpenCV's own pass calls it.
std::vector<cv::Mat> run_opencv_layer(cv::dnn::Layer& layer, std::vector<cv::Mat> inputs,
                                      std::vector<cv::Mat>& storage);

}  // namespace odp::onednn
