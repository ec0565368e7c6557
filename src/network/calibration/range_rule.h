#pragma once
// How a blob's range (the largest magnitude an int8 layer represents;
// values beyond it saturate) is chosen from its activation histogram.
//
// - maximum: the largest magnitude seen. Nothing saturates; a few large
//   values spread the levels thinly over the many small ones.
// - percentile P: the upper edge of the first bin at which P percent of
//   the magnitudes (zeros included) lie at or below it.
// - entropy: the range whose quantised distribution loses the least
//   information against the observed one (Kullback-Leibler divergence, the
//   rule of TensorRT's entropy calibrator): for every candidate of at
//   least `levels` bins, the bins up to it (with everything above added to
//   the last) are merged into `levels` quantisation levels and spread back
//   over their non-empty bins; the candidate with the least divergence
//   wins. Exact zeros stay out of it: every range represents them exactly,
//   and the many a ReLU makes would otherwise make the first level decide. `levels` is 255 for a blob without negative values (u8) and 127
//   otherwise (the magnitudes of s8).
// Every rule gives at most the largest magnitude; a blob that held only
// zeros gets 1 (any range represents it exactly).
#include <string>

#include "network/calibration/activation_histogram.h"

namespace odp::calibration {

enum class rule_kind { maximum, percentile, entropy };

struct range_rule {
  rule_kind kind = rule_kind::maximum;
  double parameter = 0;  // the percentile (above 0, at most 100); unused otherwise
  bool operator==(const range_rule& o) const {
    return kind == o.kind && (kind != rule_kind::percentile || parameter == o.parameter);
  }
};

// The rule the tool calibrates with: maximum.
range_rule default_range_rule();

// "max", "percentile", "entropy".
std::string rule_kind_name(rule_kind kind);
// The kind named `text`; throws std::invalid_argument naming the text and
// the three names otherwise.
rule_kind rule_kind_named(const std::string& text);
// "max", "percentile 99.99", "entropy": for messages and the README.
std::string rule_text(const range_rule& rule);

// The range `rule` gives for `histogram`. Throws std::invalid_argument for
// a percentile outside (0, 100].
float choose_range(const activation_histogram& histogram, const range_rule& rule);

// The divergence of the entropy rule for a candidate of `bins` bins (at
// least `levels`, at most the histogram's): exposed for its tests.
double quantisation_divergence(const activation_histogram& histogram, std::size_t bins,
                               std::size_t levels);

}  // namespace odp::calibration
