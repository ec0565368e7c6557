// Concat along one axis: the concat primitive (bottoms of different number
// formats joined in the first one's).
#include <algorithm>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

void parse_concat(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, layer_spec& l) {
  const layer_params p(d);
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
    if (mixed) mds[k] = plain(mds[k].dims(), type);
    srcs.push_back(b.in_layout(k, mds[k]));
  }
  const dnnl::concat::primitive_desc pd(axis, mds, b.engine());
  std::unordered_map<int, memory> args;
  for (std::size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
  args[DNNL_ARG_DST] = b.make(pd.dst_desc());
  b.add(dnnl::concat(pd), std::move(args));
}

}  // namespace odp::onednn
