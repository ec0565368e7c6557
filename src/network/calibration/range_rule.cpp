#include "network/calibration/range_rule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace odp::calibration {
namespace {

constexpr std::size_t unsigned_levels = 255, signed_levels = 127;

// The range of a rule's choice: the upper edge of `bins` bins, at most
// the largest magnitude.
float edge_of(const activation_histogram& h, std::size_t bins) {
  const double edge = h.bin_width() * static_cast<double>(bins);
  return std::min(h.max_abs, static_cast<float>(edge));
}

float percentile_range(const activation_histogram& h, double percentile) {
  if (!(percentile > 0 && percentile <= 100))
    throw std::invalid_argument(
        fmt::format("the percentile rule needs a percentile above 0 and at most 100, got {}",
                    percentile));
  std::uint64_t total = h.zeros;
  for (auto c : h.counts) total += c;
  const double wanted = static_cast<double>(total) * percentile / 100.0;
  std::uint64_t seen = h.zeros;
  for (std::size_t b = 0; b < h.counts.size(); ++b) {
    seen += h.counts[b];
    if (static_cast<double>(seen) >= wanted) return edge_of(h, b + 1);
  }
  return h.max_abs;
}

float entropy_range(const activation_histogram& h) {
  const std::size_t levels = h.negative ? signed_levels : unsigned_levels;
  const std::size_t bins = h.counts.size();
  // The last bin holding anything: candidates past it only add empty bins.
  std::size_t used = bins;
  while (used > 0 && h.counts[used - 1] == 0) --used;
  if (used <= levels) return h.max_abs;  // every level has a bin of its own
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_bins = used;
  for (std::size_t i = levels; i <= used; ++i) {
    const double d = quantisation_divergence(h, i, levels);
    if (d < best) {
      best = d;
      best_bins = i;
    }
  }
  return edge_of(h, best_bins);
}

}  // namespace

// Measured on the bundled model (bench/results/int8.md): of the five rules,
// the largest magnitude keeps mAP@0.5 closest to fp32 on both image sets.
range_rule default_range_rule() { return {rule_kind::maximum, 0}; }

std::string rule_kind_name(rule_kind kind) {
  switch (kind) {
    case rule_kind::maximum: return "max";
    case rule_kind::percentile: return "percentile";
    case rule_kind::entropy: return "entropy";
  }
  return "entropy";
}

rule_kind rule_kind_named(const std::string& text) {
  for (rule_kind k : {rule_kind::maximum, rule_kind::percentile, rule_kind::entropy})
    if (rule_kind_name(k) == text) return k;
  throw std::invalid_argument(
      fmt::format("unknown range rule '{}' (expected max, percentile or entropy)", text));
}

std::string rule_text(const range_rule& rule) {
  if (rule.kind == rule_kind::percentile) return fmt::format("percentile {}", rule.parameter);
  return rule_kind_name(rule.kind);
}

double quantisation_divergence(const activation_histogram& h, std::size_t bins,
                               std::size_t levels) {
  // P: the first `bins` bins, the mass beyond them in the last one.
  std::vector<double> p(bins);
  for (std::size_t b = 0; b < bins; ++b) p[b] = static_cast<double>(h.counts[b]);
  for (std::size_t b = bins; b < h.counts.size(); ++b)
    p[bins - 1] += static_cast<double>(h.counts[b]);
  // Q: the same bins (without the mass beyond) merged into `levels` levels,
  // each level's count spread evenly over its non-empty bins.
  std::vector<double> q(bins, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    const std::size_t begin = l * bins / levels, end = (l + 1) * bins / levels;
    double sum = 0;
    std::size_t filled = 0;
    for (std::size_t b = begin; b < end; ++b) {
      sum += static_cast<double>(h.counts[b]);
      filled += h.counts[b] != 0;
    }
    if (filled == 0) continue;
    for (std::size_t b = begin; b < end; ++b)
      if (h.counts[b] != 0) q[b] = sum / static_cast<double>(filled);
  }
  double p_total = 0, q_total = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    p_total += p[b];
    q_total += q[b];
  }
  if (p_total == 0 || q_total == 0) return std::numeric_limits<double>::infinity();
  // Bins where P has mass and Q none (only the last bin can be one, when
  // the mass beyond fell into an empty bin) get a small share, as
  // calibrators smooth them, so that the candidate is costly, not
  // impossible.
  constexpr double floor_share = 1e-4;
  double kl = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    if (p[b] == 0) continue;
    const double pb = p[b] / p_total;
    const double qb = std::max(q[b] / q_total, floor_share / static_cast<double>(bins));
    kl += pb * std::log(pb / qb);
  }
  return kl;
}

float choose_range(const activation_histogram& h, const range_rule& rule) {
  if (h.max_abs == 0) return 1.0f;
  float r = h.max_abs;
  switch (rule.kind) {
    case rule_kind::maximum: r = h.max_abs; break;
    case rule_kind::percentile: r = percentile_range(h, rule.parameter); break;
    case rule_kind::entropy: r = entropy_range(h); break;
  }
  return r > 0 ? r : h.max_abs;
}

}  // namespace odp::calibration
