// Concat along one axis: the concat primitive (bottoms of different number
// formats joined in the first one's); on the regions' rows (axes from 1),
// each bottom's part of every row copied in turn.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

// Joins its bottoms along one axis, either as a oneDNN primitive in a sequence or by plain copies
// on the regions' rows. Parsing keeps the axis as written, since the number of axes is not known
// yet; build_concat and concat_step::run each resolve it against the first bottom, then demand
// equal sizes on the other axes. concat_rows hands the parsed layer to a step that keeps its
// output storage as a member.
void parse_concat(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  // concat_dim only supplies the default, so axis wins when both are given, and 1 holds when
  // neither is.
  l.axis = p.whole("concat_param.axis", p.whole("concat_param.concat_dim", 1));
  p.only("concat_param.", {"axis", "concat_dim"});
}

void build_concat(step_builder& b) {
  const memory::desc& first = b.input_desc();
  const memory::dims src_dims = first.dims();
  std::vector<memory::desc> mds;
  for (std::size_t k = 0; k < b.inputs(); ++k) mds.push_back(b.input_desc(k));
  const bool mixed = std::any_of(mds.begin(), mds.end(),
                                 [&](const memory::desc& m) { return m.data_type() != first.data_type(); });
  const int n = static_cast<int>(src_dims.size());
  // A negative axis counts from the end: -1 on 4 axes is 3.
  const int axis = b.layer().axis < 0 ? b.layer().axis + n : b.layer().axis;
  if (axis < 0 || axis >= n) throw b.fail("axis out of range");
  for (const auto& m : mds) {
    if (m.dims().size() != src_dims.size()) throw b.fail("bottoms of different axes");
    for (int a = 0; a < n; ++a)
      if (a != axis && m.dims()[static_cast<std::size_t>(a)] != src_dims[static_cast<std::size_t>(a)])
        throw b.fail("bottoms of different shapes");
  }
  const memory::data_type type = first.data_type();
  std::vector<memory> srcs;
  for (std::size_t k = 0; k < mds.size(); ++k) {
    // The descriptors must change before in_layout and the primitive use them, so that both see
    // the same type and layout. Without a mix each bottom keeps the layout it has.
    if (mixed) mds[k] = plain(mds[k].dims(), type);
    srcs.push_back(b.in_layout(k, mds[k]));
  }
  const dnnl::concat::primitive_desc pd(axis, mds, b.engine());
  std::unordered_map<int, memory> args;
  for (std::size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
  args[DNNL_ARG_DST] = b.make(pd.dst_desc());
  b.add(dnnl::concat(pd), std::move(args));
}

namespace {

class concat_step : public row_step {
 public:
  explicit concat_step(const parsed_layer& l) : l_(l) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override {
    const cv::Mat& first = in.at(0);
    const int n = first.dims, axis = l_.axis < 0 ? l_.axis + n : l_.axis;
    // Axis 0 holds the rows themselves, so it is refused here although build_concat takes it.
    if (axis < 1 || axis >= n) throw failure(fmt::format("axis {} out of range of {} axes", l_.axis, n));
    std::vector<int> dims(first.size.p, first.size.p + n);
    dims[static_cast<std::size_t>(axis)] = 0;
    std::vector<cv::Mat> srcs;
    for (const cv::Mat& m : in) {
      if (m.dims != n) throw failure("bottoms of different axes");
      for (int a = 0; a < n; ++a)
        if (a != axis && m.size[a] != first.size[a]) throw failure("bottoms of different shapes");
      dims[static_cast<std::size_t>(axis)] += m.size[axis];
      // The copy below finds row r by pointer offset, which needs values without gaps.
      srcs.push_back(m.isContinuous() ? m : m.clone());
    }
    // Bottoms of 2 x 3 x 4 and 2 x 5 x 4 on axis 1 give outer 2 and inner 4: each outer step
    // copies 12 and then 20 floats, 64 in total.
    std::size_t outer = 1, inner = 1;
    for (int a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(first.size[a]);
    for (int a = axis + 1; a < n; ++a) inner *= static_cast<std::size_t>(first.size[a]);
    std::size_t total = outer * inner * static_cast<std::size_t>(dims[static_cast<std::size_t>(axis)]);
    cv::Mat out(n, dims.data(), CV_32F, kept_storage(storage_, total));
    float* to = out.ptr<float>();
    for (std::size_t r = 0; r < outer; ++r)
      for (const cv::Mat& m : srcs) {
        const std::size_t part = static_cast<std::size_t>(m.size[axis]) * inner;
        // A bottom of size 0 on the axis adds nothing and may have no data pointer, so it is
        // skipped.
        if (part) std::memcpy(to, m.ptr<float>() + r * part, part * sizeof(float));
        to += part;
      }
    return out;
  }
  // Unknown: the other bottoms' columns are not given.
  int columns(int) const override { return -1; }

 private:
  std::runtime_error failure(const std::string& why) const {
    return std::runtime_error(fmt::format("layer '{}' ({}): {}", l_.name, l_.type, why));
  }
  parsed_layer l_;
  cv::Mat storage_;
};

}  // namespace

std::unique_ptr<row_step> concat_rows(parsed_layer& l, const row_setup&) { return std::make_unique<concat_step>(l); }

}  // namespace odp::onednn
