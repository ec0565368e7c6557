// Slice and Crop: parts of the input along some axes, each a copy out of
// the input's plain layout (a reorder from a view of it).
//   Slice  along `axis`, at the slice points (or in equal parts, one per top)
//   Crop   the first bottom to the shape of the second from `axis` on,
//          starting at `offset` (one for every such axis, or one each)
// On the regions' rows (axes from 1), copies of the same parts of the rows.
#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_slice(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  l.axis = p.whole("slice_param.axis", p.whole("slice_param.slice_dim", 1));
  for (double v : p.numbers("slice_param.slice_point")) l.shape.push_back(static_cast<int>(v));
  if (!l.shape.empty() && l.shape.size() + 1 != d.tops.size())
    throw refused{refusal::parameter, fmt::format("{} slice points for {} tops", l.shape.size(), d.tops.size())};
  p.only("slice_param.", {"axis", "slice_dim", "slice_point"});
}

void parse_crop(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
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

// Where the slices of `extent` values along axis `a` start, and the end;
// throws std::invalid_argument saying why they do not fit.
std::vector<memory::dim> slice_cuts(const parsed_layer& l, memory::dim extent, std::size_t a) {
  const std::size_t tops = l.tops.size();
  std::vector<memory::dim> cuts{0};
  if (l.shape.empty()) {
    if (extent % static_cast<memory::dim>(tops) != 0)
      throw std::invalid_argument(
          fmt::format("{} values along axis {} do not split into {} equal parts", extent, a, tops));
    for (std::size_t t = 1; t <= tops; ++t) cuts.push_back(extent / static_cast<memory::dim>(tops) * t);
  } else {
    for (int c : l.shape) cuts.push_back(c);
    cuts.push_back(extent);
  }
  for (std::size_t t = 0; t < tops; ++t)
    if (cuts[t + 1] <= cuts[t] || cuts[t + 1] > extent) throw std::invalid_argument("slice points out of order or range");
  return cuts;
}

// Crop's offset along axis k (from axis a).
memory::dim crop_offset(const parsed_layer& l, std::size_t a, std::size_t k) {
  return l.shape.empty() ? 0 : l.shape.size() == 1 ? l.shape[0] : l.shape[k - a];
}

}  // namespace

void build_slice(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::dims src = b.input_dims();
  const std::size_t a = static_cast<std::size_t>(axis_of(b, l.axis, src.size()));
  const std::size_t tops = l.tops.size();
  std::vector<memory::dim> cuts;
  try {
    cuts = slice_cuts(l, src[a], a);
  } catch (const std::invalid_argument& e) {
    throw b.fail(e.what());
  }
  const int buf = b.buffer_in_layout(0, plain(src, b.input_desc().data_type()));
  for (std::size_t t = 0; t < tops; ++t) {
    memory::dims dims = src, offsets(src.size(), 0);
    dims[a] = cuts[t + 1] - cuts[t];
    offsets[a] = cuts[t];
    copy_part(b, buf, t, dims, offsets);
  }
}

void build_crop(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::dims src = b.input_dims(), like = b.input_dims(1);
  if (like.size() != src.size()) throw b.fail("a second bottom of other axes");
  const std::size_t a = static_cast<std::size_t>(axis_of(b, l.axis, src.size()));
  if (l.shape.size() > 1 && l.shape.size() != src.size() - a)
    throw b.fail(fmt::format("{} offsets for {} axes", l.shape.size(), src.size() - a));
  memory::dims dims = src, offsets(src.size(), 0);
  for (std::size_t k = a; k < src.size(); ++k) {
    dims[k] = like[k];
    offsets[k] = crop_offset(l, a, k);
    if (offsets[k] < 0 || offsets[k] + dims[k] > src[k])
      throw b.fail(fmt::format("a crop of {} from {} past the {} values of axis {}", dims[k], offsets[k], src[k], k));
  }
  copy_part(b, b.buffer_in_layout(0, plain(src, b.input_desc().data_type())), 0, dims, offsets);
}

namespace {

std::runtime_error row_failure(const parsed_layer& l, const std::string& why) {
  return std::runtime_error(fmt::format("layer '{}' ({}): {}", l.name, l.type, why));
}

// Axis `axis` of rows of `dims` axes, from 1 (axis 0 is refused before).
std::size_t row_axis(const parsed_layer& l, int dims) {
  const int a = l.axis < 0 ? l.axis + dims : l.axis;
  if (a < 1 || a >= dims) throw row_failure(l, fmt::format("axis {} out of range of {} axes", l.axis, dims));
  return static_cast<std::size_t>(a);
}

// The part of `src` in `ranges`, copied into `storage` (kept).
cv::Mat copy_of_part(const cv::Mat& src, const std::vector<cv::Range>& ranges, cv::Mat& storage) {
  const cv::Mat part = src(ranges.data());
  cv::Mat out(part.dims, part.size.p, CV_32F, kept_storage(storage, part.total()));
  part.copyTo(out);
  return out;
}

class slice_step : public row_step {
 public:
  explicit slice_step(const parsed_layer& l) : l_(l), storage_(l.tops.size()) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double& macs) override { return run_tops(in, macs).at(0); }
  std::vector<cv::Mat> run_tops(const std::vector<cv::Mat>& in, double&) override {
    const cv::Mat& src = in.at(0);
    const std::size_t a = row_axis(l_, src.dims);
    std::vector<memory::dim> cuts;
    try {
      cuts = slice_cuts(l_, src.size[static_cast<int>(a)], a);
    } catch (const std::invalid_argument& e) {
      throw row_failure(l_, e.what());
    }
    std::vector<cv::Mat> out;
    std::vector<cv::Range> ranges(static_cast<std::size_t>(src.dims), cv::Range::all());
    for (std::size_t t = 0; t < l_.tops.size(); ++t) {
      ranges[a] = cv::Range(static_cast<int>(cuts[t]), static_cast<int>(cuts[t + 1]));
      out.push_back(copy_of_part(src, ranges, storage_[t]));
    }
    return out;
  }
  // Known for equal parts only: each a share of every row.
  std::vector<int> top_columns(int in) const override {
    const int tops = static_cast<int>(l_.tops.size());
    return std::vector<int>(l_.tops.size(), l_.shape.empty() && in >= 0 && in % tops == 0 ? in / tops : -1);
  }

 private:
  parsed_layer l_;
  std::vector<cv::Mat> storage_;
};

class crop_step : public row_step {
 public:
  explicit crop_step(const parsed_layer& l) : l_(l) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    const cv::Mat &src = in.at(0), &like = in.at(1);
    if (like.dims != src.dims) throw row_failure(l_, "a second bottom of other axes");
    const std::size_t a = row_axis(l_, src.dims);
    const std::size_t axes = static_cast<std::size_t>(src.dims);
    if (l_.shape.size() > 1 && l_.shape.size() != axes - a)
      throw row_failure(l_, fmt::format("{} offsets for {} axes", l_.shape.size(), axes - a));
    std::vector<cv::Range> ranges(axes, cv::Range::all());
    for (std::size_t k = a; k < axes; ++k) {
      const int at = static_cast<int>(crop_offset(l_, a, k)), n = like.size[static_cast<int>(k)];
      if (at < 0 || at + n > src.size[static_cast<int>(k)])
        throw row_failure(l_, fmt::format("a crop of {} from {} past the {} values of axis {}", n, at,
                                          src.size[static_cast<int>(k)], k));
      ranges[k] = cv::Range(at, at + n);
    }
    return copy_of_part(src, ranges, storage_);
  }
  int columns(int) const override { return -1; }

 private:
  parsed_layer l_;
  cv::Mat storage_;
};

}  // namespace

std::unique_ptr<row_step> slice_rows(parsed_layer& l, const row_setup&) { return std::make_unique<slice_step>(l); }
std::unique_ptr<row_step> crop_rows(parsed_layer& l, const row_setup&) { return std::make_unique<crop_step>(l); }

}  // namespace odp::onednn
