// Slice and Crop: parts of the input along some axes, each a copy out of
// the input's plain layout (a reorder from a view of it).
//   Slice  along `axis`, at the slice points (or in equal parts, one per top)
//   Crop   the first bottom to the shape of the second from `axis` on,
//          starting at `offset` (one for every such axis, or one each)
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_slice(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec& l) {
  const layer_params p(d);
  l.axis = p.whole("slice_param.axis", p.whole("slice_param.slice_dim", 1));
  for (double v : p.numbers("slice_param.slice_point")) l.shape.push_back(static_cast<int>(v));
  if (!l.shape.empty() && l.shape.size() + 1 != d.tops.size())
    throw refused{refusal::parameter, fmt::format("{} slice points for {} tops", l.shape.size(), d.tops.size())};
  p.only("slice_param.", {"axis", "slice_dim", "slice_point"});
}

void parse_crop(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec& l) {
  const layer_params p(d);
  l.axis = p.whole("crop_param.axis", 2);
  for (double v : p.numbers("crop_param.offset")) l.shape.push_back(static_cast<int>(v));
  p.only("crop_param.", {"axis", "offset"});
}

namespace {

// Top `top` as the part of input 0 (in plain layout, in buffer `buf`) of
// these dims from these offsets.
void copy_part(step_builder& b, int buf, std::size_t top, const memory::dims& dims, const memory::dims& offsets) {
  const memory::desc whole = plain(b.input_dims(), b.input_desc().data_type());
  memory from = b.over(whole.submemory_desc(dims, offsets), buf);
  memory to = b.make_top(top, plain(dims, whole.data_type()));
  b.add(dnnl::reorder(from, to), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
}

int axis_of(step_builder& b, int axis, std::size_t axes) {
  const int a = axis < 0 ? axis + static_cast<int>(axes) : axis;
  if (a < 0 || a >= static_cast<int>(axes)) throw b.fail(fmt::format("axis {} out of range", axis));
  return a;
}

}  // namespace

void build_slice(step_builder& b) {
  const layer_spec& l = b.layer();
  const memory::dims src = b.input_dims();
  const std::size_t a = static_cast<std::size_t>(axis_of(b, l.axis, src.size()));
  const std::size_t tops = l.tops.size();
  std::vector<memory::dim> cuts{0};
  if (l.shape.empty()) {
    if (src[a] % static_cast<memory::dim>(tops) != 0)
      throw b.fail(fmt::format("{} values along axis {} do not split into {} equal parts", src[a], a, tops));
    for (std::size_t t = 1; t <= tops; ++t) cuts.push_back(src[a] / static_cast<memory::dim>(tops) * t);
  } else {
    for (int c : l.shape) cuts.push_back(c);
    cuts.push_back(src[a]);
  }
  for (std::size_t t = 0; t < tops; ++t)
    if (cuts[t + 1] <= cuts[t] || cuts[t + 1] > src[a]) throw b.fail("slice points out of order or range");
  const int buf = b.buffer_in_layout(0, plain(src, b.input_desc().data_type()));
  for (std::size_t t = 0; t < tops; ++t) {
    memory::dims dims = src, offsets(src.size(), 0);
    dims[a] = cuts[t + 1] - cuts[t];
    offsets[a] = cuts[t];
    copy_part(b, buf, t, dims, offsets);
  }
}

void build_crop(step_builder& b) {
  const layer_spec& l = b.layer();
  const memory::dims src = b.input_dims(), like = b.input_dims(1);
  if (like.size() != src.size()) throw b.fail("a second bottom of other axes");
  const std::size_t a = static_cast<std::size_t>(axis_of(b, l.axis, src.size()));
  if (l.shape.size() > 1 && l.shape.size() != src.size() - a)
    throw b.fail(fmt::format("{} offsets for {} axes", l.shape.size(), src.size() - a));
  memory::dims dims = src, offsets(src.size(), 0);
  for (std::size_t k = a; k < src.size(); ++k) {
    dims[k] = like[k];
    offsets[k] = l.shape.empty() ? 0 : l.shape.size() == 1 ? l.shape[0] : l.shape[k - a];
    if (offsets[k] < 0 || offsets[k] + dims[k] > src[k])
      throw b.fail(fmt::format("a crop of {} from {} past the {} values of axis {}", dims[k], offsets[k], src[k], k));
  }
  copy_part(b, b.buffer_in_layout(0, plain(src, b.input_desc().data_type())), 0, dims, offsets);
}

}  // namespace odp::onednn
