// Eltwise SUM (with coefficients), PROD and MAX: the sum primitive, or
// binary primitives bottom after bottom; a residual SUM after a
// convolution folds into it (fuse_residual_sums).
#include <algorithm>

#include <fmt/format.h>

#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

using dnnl::memory;

// Combines bottoms of equal shape value by value. A SUM becomes one primitive over all bottoms,
// while PROD and MAX go pairwise through an accumulator, everything in the first bottom's layout.
// fuse_residual_sums works on the parsed layer list instead: it removes a fitting SUM and gives
// its other operand to the convolution as a second bottom, which build_convolution then adds to
// its result.
void parse_eltwise(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer& l) {
  const layer_params p(d);
  const std::string op = p.text("eltwise_param.operation", "SUM");
  if (op == "SUM") l.op = eltwise_op::sum;
  else if (op == "PROD") l.op = eltwise_op::prod;
  else if (op == "MAX") l.op = eltwise_op::max;
  else throw refused{refusal::parameter, fmt::format("operation {}", op)};
  for (double c : p.numbers("eltwise_param.coeff")) l.coeffs.push_back(static_cast<float>(c));
  if (!l.coeffs.empty() && (l.op != eltwise_op::sum || l.coeffs.size() != d.bottoms.size()))
    throw refused{refusal::parameter, "coeff does not give one value per bottom of a SUM"};
  p.only("eltwise_param.", {"operation", "coeff", "stable_prod_grad"});
}

void build_eltwise(step_builder& b) {
  const parsed_layer& l = b.layer();
  const memory::desc src_md = b.input_desc();
  for (std::size_t k = 0; k < b.inputs(); ++k)
    if (b.input_dims(k) != src_md.dims()) throw b.fail("bottoms of different shapes");
  if (l.op == eltwise_op::sum) {
    // Without coefficients each bottom counts once.
    const std::vector<float> scales = l.coeffs.empty() ? std::vector<float>(b.inputs(), 1.f) : l.coeffs;
    std::vector<memory::desc> mds;
    std::vector<memory> srcs;
    for (std::size_t k = 0; k < b.inputs(); ++k) {
      srcs.push_back(b.in_layout(k, src_md));
      mds.push_back(src_md);
    }
    const dnnl::sum::primitive_desc pd(src_md, scales, mds, b.engine());
    std::unordered_map<int, memory> args;
    for (std::size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
    args[DNNL_ARG_DST] = b.make(src_md);
    b.add(dnnl::sum(pd), std::move(args));
    return;
  }
  const dnnl::algorithm alg = l.op == eltwise_op::prod ? dnnl::algorithm::binary_mul : dnnl::algorithm::binary_max;
  const dnnl::binary::primitive_desc pd(dnnl::binary::desc(alg, src_md, src_md, src_md), b.engine());
  memory acc = b.make(src_md);
  memory first = b.input(0);
  for (std::size_t k = 1; k < b.inputs(); ++k) {
    memory other = b.in_layout(k, src_md);
    // The first product reads the first bottom, later ones read acc and write back to it: for a,
    // b, c, acc is a x b and then acc x c. The bottoms themselves stay unchanged.
    b.add(dnnl::binary(pd), {{DNNL_ARG_SRC_0, k == 1 ? first : acc}, {DNNL_ARG_SRC_1, other}, {DNNL_ARG_DST, acc}});
  }
}

// A convolution x -> c followed by a SUM of s and c -> r becomes one convolution with bottoms x, s
// and top r.
void fuse_residual_sums(std::vector<parsed_layer>& layers) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    parsed_layer& conv = layers[i];
    // A convolution with two bottoms already adds a value, and it has room for only one.
    if (conv.kind != layer_kind::convolution || conv.bottoms.size() != 1) continue;
    const std::string made = conv.tops[0];
    const std::size_t j = next_reader(layers, i, made);
    if (j == layers.size()) continue;
    const parsed_layer& sum = layers[j];
    // The post-op adds with factor 1, so other coefficients cannot be folded. A SUM of one value
    // with itself has no separate operand to add.
    if (sum.kind != layer_kind::eltwise || sum.op != eltwise_op::sum || sum.bottoms.size() != 2 ||
        sum.bottoms[0] == sum.bottoms[1] ||
        std::any_of(sum.coeffs.begin(), sum.coeffs.end(), [](float c) { return c != 1.f; }))
      continue;
    const std::string other = sum.bottoms[0] == made ? sum.bottoms[1] : sum.bottoms[0];
    // The other value made before the convolution and unchanged up to the
    // sum; the convolution's own output read by the sum alone.
    bool fits = std::any_of(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const parsed_layer& l) { return writes(l, other); }) ||
                std::none_of(layers.begin(), layers.end(), [&](const parsed_layer& l) { return writes(l, other); });
    // The fused convolution reads the other value at position i, earlier than the SUM did, so a
    // write in between would be missed.
    for (std::size_t k = i + 1; k < j; ++k) fits = fits && !writes(layers[k], other);
    // After the fold nothing produces the convolution's old output, so a later reader would find
    // no value.
    for (std::size_t k = j + 1; k < layers.size(); ++k) fits = fits && !reads(layers[k], made);
    if (!fits) continue;
    conv.bottoms.push_back(other);
    // The tops are copied before the erase, since sum refers to the element being removed. Later
    // layers find the result under the SUM's name.
    conv.tops = sum.tops;
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
  }
}

}  // namespace odp::onednn
