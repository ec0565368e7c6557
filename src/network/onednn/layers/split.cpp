// Split: each top is the bottom's values (a view of them; no step, and on
// the regions' rows the bottom itself for each top).
#include "network/onednn/layers/layer_kinds.h"
#include "network/onednn/layers/layer_params.h"

namespace odp::onednn {

void parse_split(const layer_decl& d, const cv::Ptr<cv::dnn::Layer>&, parsed_layer&) {
  layer_params(d).only("split_param.", {});
}

void build_split(step_builder& b) {
  for (std::size_t t = 0; t < b.layer().tops.size(); ++t) b.alias_top(t, 0, b.input_desc());
}

namespace {

class split_step : public row_step {
 public:
  explicit split_step(std::size_t tops) : tops_(tops) {}
  cv::Mat run(const std::vector<cv::Mat>& in, double&) override { return in.at(0); }
  std::vector<cv::Mat> run_tops(const std::vector<cv::Mat>& in, double&) override {
    return std::vector<cv::Mat>(tops_, in.at(0));
  }
  std::vector<int> top_columns(int in) const override { return std::vector<int>(tops_, in); }

 private:
  std::size_t tops_;
};

}  // namespace

std::unique_ptr<row_step> split_rows(parsed_layer& l, const row_setup&) {
  return std::make_unique<split_step>(l.tops.size());
}

}  // namespace odp::onednn
