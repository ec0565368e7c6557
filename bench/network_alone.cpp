#include "network_alone.h"

#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "network/regions/proposal_layer.h"

namespace odp::bench {

cv::Mat recorded_proposals::rois() const {
  if (outputs.empty() || real_rows == 0) return cv::Mat(0, 5, CV_32F);
  // Reshaping makes one row per five values without copying: 1500 values become 300 rows, of which
  // 30 real ones are returned as a view sharing the recording's memory.
  const cv::Mat all = outputs[0].reshape(1, static_cast<int>(outputs[0].total() / 5));
  return all.rowRange(0, real_rows);
}

// The layer OpenCV makes for the proposal step in a network_alone: the
// real step, or a recording given back.
class proposal_stand_in : public proposal_layer {
 public:
  explicit proposal_stand_in(const cv::dnn::LayerParams& p) : proposal_layer(p) {}
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& p) { return cv::makePtr<proposal_stand_in>(p); }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
               cv::OutputArrayOfArrays internals_arr) override {
    if (keep_inputs) {
      std::vector<cv::Mat> inputs;
      inputs_arr.getMatVector(inputs);
      inputs_seen.clear();
      // Cloned because the network's own buffers can be overwritten by later layers or passes.
      for (const cv::Mat& m : inputs) inputs_seen.push_back(m.clone());
    }
    std::vector<cv::Mat> outputs;
    // These headers share the output blobs' memory, so the clones taken after the real step hold
    // what it wrote there.
    outputs_arr.getMatVector(outputs);
    if (!given) {
      proposal_layer::forward(inputs_arr, outputs_arr, internals_arr);
      last.outputs.clear();
      for (const cv::Mat& m : outputs) last.outputs.push_back(m.clone());
      last.real_rows = real_rows();
      return;
    }
    if (given->outputs.size() != outputs.size())
      throw std::runtime_error("the recorded proposals have another number of outputs than the step");
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const cv::Mat& from = given->outputs[k];
      if (from.total() != outputs[k].total())
        throw std::runtime_error("the recorded proposals have another shape than the step's output");
      // Into the output's own memory.
      cv::Mat into = outputs[k].reshape(1, 1);
      // copyTo reuses the destination only when size and type match; flattening both sides to one
      // row makes the sizes agree whatever the original shapes.
      from.reshape(1, 1).copyTo(into);
    }
    set_real_rows(given->real_rows);
  }

  // Not owned: the recording must outlive the passes that replay it.
  const recorded_proposals* given = nullptr;
  recorded_proposals last;
  bool keep_inputs = false;
  std::vector<cv::Mat> inputs_seen;
};

namespace {

// The stand-in registered for the proposal step's types while it lives;
// the step's own layer afterwards.
class stand_in_registration {
 public:
  stand_in_registration() {
    register_proposal_layer();  // first, so that its one registration lies below ours
    cv::dnn::LayerFactory::registerLayer("Python", proposal_stand_in::create);
    cv::dnn::LayerFactory::registerLayer("Proposal", proposal_stand_in::create);
  }
  ~stand_in_registration() {
    cv::dnn::LayerFactory::unregisterLayer("Python");
    cv::dnn::LayerFactory::unregisterLayer("Proposal");
  }
  stand_in_registration(const stand_in_registration&) = delete;
  stand_in_registration& operator=(const stand_in_registration&) = delete;
};

}  // namespace

network_alone::network_alone(const std::string& prototxt, const std::string& caffemodel, network_backend backend) {
  {
    // caffe::Net's set-up passes make every layer, the stand-in among them.
    const stand_in_registration registered;
    net_ = std::make_unique<caffe::Net>(prototxt, caffemodel, caffe::TEST, backend);
  }
  // The first output layer is taken as the rois layer; the cast gives null when another kind of
  // layer produced it.
  step_ = dynamic_cast<proposal_stand_in*>(net_->dnn().getLayer(net_->output_layers()[0]).get());
  if (!step_)
    throw std::runtime_error(fmt::format("network '{}': the rois layer '{}' is not the proposal step", prototxt,
                                         net_->output_layers()[0]));
}

network_alone::~network_alone() = default;

recorded_proposals network_alone::record(const cv::Mat& data, const float im_info[3]) {
  // Drops any recording set earlier, which would otherwise be replayed and leave `last` stale.
  give(nullptr);
  const caffe::net_outputs out = net_->forward(data, im_info);
  recorded_proposals r = step_->last;
  check_same_proposals(r.rois(), out.rois, "the proposal step's recorded output");
  return r;
}

caffe::net_outputs network_alone::forward(const cv::Mat& data, const float im_info[3], const recorded_proposals& p) {
  give(&p);
  caffe::net_outputs out = net_->forward(data, im_info);
  // Also clears a recording the caller had set through give(), which must be set again for direct
  // passes.
  give(nullptr);
  return out;
}

void network_alone::give(const recorded_proposals* p) { step_->given = p; }

void network_alone::keep_step_inputs(bool keep) { step_->keep_inputs = keep; }

// Refers to the layer's own list, which the next pass refills while keeping is on.
const std::vector<cv::Mat>& network_alone::step_inputs() const { return step_->inputs_seen; }

const proposal_params& network_alone::params() const { return step_->params(); }

void check_same_proposals(const cv::Mat& recorded, const cv::Mat& real, const std::string& what) {
  // Row counts come first because cv::norm needs equal sizes.
  if (recorded.rows != real.rows)
    throw std::runtime_error(
        fmt::format("{}: {} rows where the real proposal step gave {}", what, recorded.rows, real.rows));
  // The infinity norm is the largest absolute difference, so a single value off by 0.5 fails with
  // 0.5; there is no tolerance.
  if (real.rows > 0 && cv::norm(recorded, real, cv::NORM_INF) != 0)
    throw std::runtime_error(fmt::format("{}: the rows differ from the real proposal step's by up to {}", what,
                                         cv::norm(recorded, real, cv::NORM_INF)));
}

}  // namespace odp::bench
