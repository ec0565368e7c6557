/*
 * Compares the blob shapes found in a weights file with what the layers of a network definition
 * ask for, and throws at the first layer that does not fit. The check walks the layers in
 * definition order, finds each weight-bearing one by name, tests its weight shape and then its
 * bias length. Helpers sort the layer types, drop legacy leading ones and print shapes for the
 * message. Entries of the weights file that match no layer of the definition go unreported.
 */
#include "network/files/weights_fit.h"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace odp {
namespace {

bool is_convolution(const std::string& type) { return type == "Convolution" || type == "CONVOLUTION"; }
bool is_inner_product(const std::string& type) {
  return type == "InnerProduct" || type == "INNER_PRODUCT";
}
bool holds_weights(const std::string& type) {
  return is_convolution(type) || is_inner_product(type) || type == "Deconvolution" ||
         type == "DECONVOLUTION";
}

std::string shape_text(const blob_shape& s) {
  return s.empty() ? std::string("no dims") : fmt::format("{}", fmt::join(s, " x "));
}

// The dims of a blob without the leading ones of a legacy 4-D shape
// (an inner product's 1 x 1 x N x M is N x M).
blob_shape squeezed(blob_shape s, std::size_t keep) {
  while (s.size() > keep && s.front() == 1) s.erase(s.begin());
  // Erasing stops at `keep` dims even if the front is still 1: with keep 2, 1 x 1 x 1 x 4096
  // becomes 1 x 4096, the weights of a single output.
  return s;
}

std::int64_t total(const blob_shape& s) {
  // Starting from 1 makes a shape without dims count as one value; a legacy 1 x 1 x 1 x 64 and a
  // plain 64 both give 64.
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

}  // namespace

void check_weights_fit(const net_decl& def, const std::map<std::string, std::vector<blob_shape>>& held,
                       const std::string& prototxt, const std::string& caffemodel) {
  const auto misfit = [&](const layer_decl& l, const std::string& what) {
    return std::runtime_error(fmt::format(
        "weights file '{}' does not fit network definition file '{}': layer '{}' ({}) {}",
        caffemodel, prototxt, l.name, l.type, what));
  };
  for (const auto& l : def.layers) {
    if (!holds_weights(l.type)) continue;
    const auto it = held.find(l.name);
    if (it == held.end() || it->second.empty())
      throw std::runtime_error(
          fmt::format("weights file '{}' holds no weights for layer '{}' ({})", caffemodel, l.name, l.type));
    // Without num_output there is no count to compare with, so finding some weights is enough.
    if (!l.num_output) continue;
    const std::vector<blob_shape>& blobs = it->second;
    const std::int64_t n = *l.num_output;
    if (is_convolution(l.type)) {
      // kernel_h takes precedence over kernel_size. 0 stands for a size not given: it matches any
      // height below and prints as KH.
      const std::int64_t kh = l.kernel_h.value_or(l.kernel_size.empty() ? 0 : l.kernel_size[0]);
      // With kernel_size entries 3 and 5 the width is 5; a single entry serves for both sides.
      const std::int64_t kw =
          l.kernel_w.value_or(l.kernel_size.empty() ? 0 : l.kernel_size[l.kernel_size.size() > 1 ? 1 : 0]);
      const blob_shape& w = blobs[0];
      if (w.size() != 4 || w[0] != n || (kh > 0 && w[2] != kh) || (kw > 0 && w[3] != kw)) {
        const std::string kernel = fmt::format("{} x {}", kh > 0 ? std::to_string(kh) : "KH",
                                               kw > 0 ? std::to_string(kw) : "KW");
        throw misfit(l, fmt::format("has num_output {} and a {} kernel, so its weights are {} x C x {} "
                                    "(C: input channels / group); the weights file holds {}",
                                    n, kernel, n, kernel, shape_text(w)));
      }
    } else if (is_inner_product(l.type)) {
      const blob_shape w = squeezed(blobs[0], 2);
      // -1 marks weights that are not two-dimensional, so they fail the comparison with a positive
      // num_output.
      const std::int64_t out = w.size() == 2 ? (l.transpose ? w[1] : w[0]) : -1;
      if (out != n)
        throw misfit(l, fmt::format("has num_output {}, so its weights are {}; the weights file holds {}",
                                    n, l.transpose ? fmt::format("N x {}", n) : fmt::format("{} x N", n),
                                    shape_text(blobs[0])));
    } else {
      // Deconvolution weights only have to be present; this also passes over the bias check.
      continue;
    }
    if (l.bias_term) {
      if (blobs.size() < 2)
        throw misfit(l, fmt::format("has a bias (bias_term), so its weights hold a second blob of {} "
                                    "values; the weights file holds none",
                                    n));
      if (total(blobs[1]) != n)
        throw misfit(l, fmt::format("has num_output {}, so its bias holds {} values; the weights file "
                                    "holds {}",
                                    n, n, shape_text(blobs[1])));
    }
  }
}

}  // namespace odp
