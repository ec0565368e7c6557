#pragma once
// The settings of one region-proposal step and the reader of the classic
// Python layer's `param_str`.
#include <string>
#include <vector>

namespace odp {

struct proposal_params {
  int feat_stride = 16;
  int base_size = 16;
  std::vector<float> scales{8, 16, 32};
  std::vector<float> ratios{0.5f, 1, 2};
  int pre_nms_top_n;
  int post_nms_top_n;
  float nms_thresh;
  int min_size;
  proposal_params();  // test-time defaults of cfg
};

// Reads a Python proposal layer's param_str as the classic layer does: the
// text is one YAML document, a map given in braces (`{'feat_stride': 8}`),
// bare (`'feat_stride': 16, 'scales': (8, 16, 32)`) or as a block over
// several lines (`'feat_stride': 16\n'scales': !!python/tuple [4, 8]`);
// Python tuples in parentheses read as lists. The keys are 'feat_stride'
// (a whole number, at least 1), 'scales' and 'ratios' (a positive number or
// a non-empty list of them); keys left out keep the defaults. An empty
// text gives the defaults. Throws std::invalid_argument naming `layer` and
// the text for any other key, a key given twice, a value of another type,
// or a non-empty text that gives none of the keys.
proposal_params parse_proposal_param_str(const std::string& param_str, const std::string& layer);

// "feat_stride 16, scales [8, 16, 32], ratios [0.5, 1, 2], base_size 16,
// pre_nms_top_n 6000, post_nms_top_n 300, nms_thresh 0.7, min_size 16".
std::string describe(const proposal_params& p);

}  // namespace odp
