// Reshape and Flatten: a view of the input's values in plain layout in
// another shape (a reordered copy when the input is in another layout).
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

// Reshape and Flatten share the fields axis and end_axis with different meanings: here end_axis
// holds a count of axes, while parse_flatten stores the last axis itself, included in the range.
// build_reshape picks the reader by kind.
void parse_reshape(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  l.axis = p.whole("reshape_param.axis", 0);
  l.end_axis = p.whole("reshape_param.num_axes", -1);  // the axes replaced; -1: all from axis on
  if (l.end_axis < -1) throw refused{refusal::parameter, "num_axes below -1"};
  for (double v : p.numbers("reshape_param.shape.dim")) l.shape.push_back(static_cast<int>(v));
  p.only("reshape_param.", {"shape", "axis", "num_axes"});
}

void parse_flatten(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  l.axis = p.whole("flatten_param.axis", 1);
  l.end_axis = p.whole("flatten_param.end_axis", -1);
  p.only("flatten_param.", {"axis", "end_axis"});
}

namespace {

// Merges the axes from a to e, both included, into one: 1 x 256 x 6 x 6 with axis 1 and end_axis
// -1 gives a = 1, e = 3 and the shape 1 x 9216.
memory::dims flattened(step_builder& b, const memory::dims& src) {
  const parsed_layer& l = b.layer();
  const int n = static_cast<int>(src.size());
  const int a = l.axis < 0 ? l.axis + n : l.axis, e = l.end_axis < 0 ? l.end_axis + n : l.end_axis;
  if (a < 0 || e >= n || a > e) throw b.fail("axes out of range");
  memory::dims nd(src.begin(), src.begin() + a);
  memory::dim m = 1;
  for (int k = a; k <= e; ++k) m *= src[static_cast<std::size_t>(k)];
  nd.push_back(m);
  nd.insert(nd.end(), src.begin() + e + 1, src.end());
  return nd;
}

// Caffe's reshape: the input's axes [axis, axis + num_axes) (to the end
// for num_axes -1; axis -1 is past the last) replaced by `shape`, where 0
// copies the input's axis at that place and -1 takes what is left.
memory::dims reshaped(step_builder& b, const memory::dims& all) {
  const parsed_layer& l = b.layer();
  const long n = static_cast<long>(all.size());
  // The extra 1 makes -1 mean the place after the last axis: with 4 axes it gives start = 4, an
  // empty range, so a shape of 1 appends an axis.
  const long start = l.axis < 0 ? l.axis + n + 1 : l.axis;
  const long end = l.end_axis == -1 ? n : start + l.end_axis;
  // Must come before the iterators below are formed, which would otherwise leave the vector.
  if (start < 0 || start > n || end > n) throw b.fail("axis or num_axes out of range");
  const memory::dims src(all.begin() + start, all.begin() + end);
  memory::dims nd(all.begin(), all.begin() + start);
  memory::dim total = 1;
  for (auto d : src) total *= d;
  const std::vector<int>& shape = l.shape;
  const std::size_t first = nd.size();
  int infer = -1;
  memory::dim known = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    memory::dim d = shape[k];
    if (d == 0) {
      // A 0 copies from the replaced range, not from the whole input: with axis 1, a first dim of
      // 0 takes the input's axis 1.
      if (k >= src.size()) throw b.fail("dim 0 past the input's axes");
      d = src[k];
    } else if (d == -1) {
      if (infer >= 0) throw b.fail("two dims of -1");
      infer = static_cast<int>(first + k);
      // A 1 holds the place until the size is known, and it stays out of `known`.
      nd.push_back(1);
      continue;
    } else if (d < 0) {
      throw b.fail("negative dim");
    }
    known *= d;
    nd.push_back(d);
  }
  if (infer >= 0) {
    // Input 1 x 18 x 38 x 50 with shape 0, 2, -1, 0 has total 34200 and known 1 x 2 x 50 = 100, so
    // -1 becomes 342. Testing for 0 first avoids a division by zero.
    if (known == 0 || total % known != 0) throw b.fail("the shape does not divide the input");
    nd[static_cast<std::size_t>(infer)] = total / known;
  }
  memory::dim got = 1;
  for (std::size_t k = first; k < nd.size(); ++k) got *= nd[k];
  // Needed above all when there is no -1, as nothing has yet compared the given dims with the
  // input. The axes after the range are added only afterwards, because total does not count them.
  if (got != total || nd.empty()) throw b.fail("the shape does not hold the input's values");
  nd.insert(nd.end(), all.begin() + end, all.end());
  return nd;
}

// Flatten on the regions' rows: axes [axis, end_axis] of each region as one.
class flatten_step : public row_step {
 public:
  explicit flatten_step(const parsed_layer& l) : name_(l.name), axis_(l.axis), end_axis_(l.end_axis) {}
  cv::Mat run(const std::vector<cv::Mat>& in_, double&) override {
    // The result is a view of the input's values, and giving them a new shape needs them
    // continuous.
    const cv::Mat in = in_.at(0).isContinuous() ? in_.at(0) : in_.at(0).clone();
    const int n = in.dims;
    const int a = axis_ < 0 ? axis_ + n : axis_, e = end_axis_ < 0 ? end_axis_ + n : end_axis_;
    // Axis 0 counts the regions and must survive, so a range that starts there is an error: 300 x
    // 256 x 7 x 7 from axis 1 gives 300 x 12544.
    if (a < 1 || e >= n || a > e)
      throw std::runtime_error(fmt::format("layer '{}' (Flatten): axes {} to {} of {} on the regions", name_,
                                           axis_, end_axis_, n));
    std::vector<int> shape(in.size.p, in.size.p + a);
    int m = 1;
    for (int k = a; k <= e; ++k) m *= in.size[k];
    shape.push_back(m);
    shape.insert(shape.end(), in.size.p + e + 1, in.size.p + n);
    // Two axes remain only when all from axis 1 on are merged, which is the very shape rows_of
    // gives.
    return shape.size() == 2 ? rows_of(in) : in.reshape(1, shape);
  }

 private:
  std::string name_;
  int axis_, end_axis_;
};

}  // namespace

void build_reshape(step_builder& b) {
  const memory::desc& src_md = b.input_desc();
  const memory::dims src = src_md.dims();
  const memory::dims nd = b.layer().kind == layer_kind::flatten ? flattened(b, src) : reshaped(b, src);
  // Both descriptions are plain and of the same data type, so the values keep their order and only
  // the shape differs.
  b.view(0, plain(src, src_md.data_type()), plain(nd, src_md.data_type()));
}

std::unique_ptr<row_step> flatten_rows(parsed_layer& l, const row_setup&) { return std::make_unique<flatten_step>(l); }

}  // namespace odp::onednn
