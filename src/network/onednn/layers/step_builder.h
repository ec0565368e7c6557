#pragma once
// What a kind's builder is given to add its primitives to a
// primitive_sequence's instance for one input shape: the values it reads
// (one per blob version, in the layout the step that made it chose), the
// buffers they live in (reused once no live value needs them) and the
// steps so far. A builder reads its inputs in the layout it wants
// (in_layout reorders into a temporary when they are not), makes its
// output value (make, or alias for a view of an input) and adds its steps.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "network/onednn/band_plan.h"
#include "network/onednn/parsed_layer.h"

namespace odp::onednn {

// A buffer of an instance: its size and users while the instance is made;
// its memory is the sequence's pool slot of the same index.
struct buffer {
  std::size_t bytes = 0;
  int users = 0;  // live values and temporaries held in it
};

// The primitives of a sequence for one input shape and thread count.
struct shape_instance {
  struct step {
    dnnl::primitive prim;
    std::unordered_map<int, dnnl::memory> args;
    bool small = false;  // little work: one thread, no waking of the others
  };
  std::vector<std::pair<dnnl::memory, int>> input_views;  // over the caller's inputs, with the input of each
  std::vector<step> steps;
  std::vector<dnnl::memory> outputs;
  std::vector<std::vector<int>> output_shapes;
  std::vector<std::unique_ptr<buffer>> buffers;
  // Memory objects over buffers, with the buffer of each; their data
  // handles are the pool's slots as of `bound_moves`.
  std::vector<std::pair<dnnl::memory, int>> bound;
  // Memory objects over rows of a buffer (or of the caller's input -1 -
  // k), `offset` bytes into it.
  struct offset_view {
    dnnl::memory m;
    int buf;
    std::size_t offset;
  };
  std::vector<offset_view> offset_views;
  std::size_t bound_moves = 0;
  bool bound_once = false;
  double macs = 0;
  std::size_t banded_layers = 0;  // the leading layers run in bands
};

// Steps other than convolutions and inner products writing fewer values
// than this run on one thread: waking the others costs more than they save.
constexpr dnnl::memory::dim SMALL_STEP_VALUES = dnnl::memory::dim{1} << 17;

// dnnl::memory::desc in plain layout (a, ab, abc, ...) of these dims.
dnnl::memory::format_tag plain_tag(std::size_t ndims);
dnnl::memory::desc plain(const dnnl::memory::dims& dims,
                         dnnl::memory::data_type type = dnnl::memory::data_type::f32);
std::string dims_text(const dnnl::memory::dims& d);

class step_builder {
 public:
  // The weights of layer `index` in layout `md` (the sequence keeps them).
  using weights_source = std::function<dnnl::memory(std::size_t index, const dnnl::memory::desc& md)>;

  // Over the sequence's `layers`, read from `inputs` of these shapes, the
  // last use of each value once every layer and `outputs` are counted.
  step_builder(const dnnl::engine& engine, dnnl::memory::data_type compute, const std::vector<parsed_layer>& layers,
               const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
               const std::vector<std::vector<int>>& shapes, const std::vector<int>& weight_inputs,
               weights_source weights, shape_instance& instance);

  // Layer `i` through `build` (its kind's builder), then the buffers it
  // released. Throws std::runtime_error naming the layer for inputs it
  // cannot run on.
  void add_layer(std::size_t i, const std::function<void(step_builder&)>& build, bool threaded);
  // The sequence's leading layers that run in bands of rows under
  // `limits` (band_plan.h), their steps added: the number of layers taken
  // (0: none, and nothing added). Layers oneDNN would not run in bands as
  // they run whole are not taken.
  std::size_t add_leading_bands(const band_limits& limits);
  // The outputs, in plain or (channels_last) N x H x W x C layout.
  void finish(const std::vector<std::string>& outputs, const std::vector<bool>& channels_last);

  // ---- for builders, about the current layer
  const parsed_layer& layer() const { return *layer_; }
  std::size_t index() const { return index_; }
  std::size_t inputs() const { return in_->size(); }
  const dnnl::memory::desc& input_desc(std::size_t k = 0) const;
  dnnl::memory::dims input_dims(std::size_t k = 0) const { return input_desc(k).dims(); }
  dnnl::memory::data_type compute() const { return compute_; }
  const dnnl::engine& engine() const { return engine_; }
  // The values per group (convolution) or per row (inner product) of its weights.
  int weight_inputs() const { return weight_inputs_[index_]; }
  dnnl::memory weights(const dnnl::memory::desc& md) { return weights_(index_, md); }
  // Input k as it is, or in layout `md` (reordered into a temporary).
  dnnl::memory input(std::size_t k = 0);
  dnnl::memory in_layout(std::size_t k, const dnnl::memory::desc& md);
  // Input k in layout `md` of another data type, each value multiplied by
  // `scale` on the way (rounded and saturated to an 8-bit type), in a temporary.
  dnnl::memory scaled(std::size_t k, const dnnl::memory::desc& md, float scale);
  // The buffer holding input k in layout `md` (reordering it first when needed).
  int buffer_in_layout(std::size_t k, const dnnl::memory::desc& md);
  dnnl::memory over(const dnnl::memory::desc& md, int buf);
  // The output (top `top`) as a new value, or in input k's own buffer.
  dnnl::memory make(const dnnl::memory::desc& md) { return make_top(0, md); }
  dnnl::memory alias(std::size_t k, const dnnl::memory::desc& md) { return alias_top(0, k, md); }
  dnnl::memory make_top(std::size_t top, const dnnl::memory::desc& md);
  dnnl::memory alias_top(std::size_t top, std::size_t k, const dnnl::memory::desc& md);
  // The output made, seen as `md` (plain, of the same size).
  void describe_output(const dnnl::memory::desc& md);
  // The output as input k's values in layout `flat` seen in shape `md`:
  // input k itself when it is in that layout, else its reordered copy.
  void view(std::size_t k, const dnnl::memory::desc& flat, const dnnl::memory::desc& md);
  // Whether the output may be written into input k's buffer: nothing reads
  // it later and no other value lives in it.
  bool may_overwrite(std::size_t k, const dnnl::memory::desc& md) const;
  void add(dnnl::primitive prim, std::unordered_map<int, dnnl::memory> args);
  void add_macs(double macs) { instance_.macs += macs; }
  std::runtime_error fail(const std::string& why) const;

 private:
  static constexpr int LIVE_TO_END = std::numeric_limits<int>::max();
  struct value {
    dnnl::memory::desc md;
    int buf = -1;  // -1 - k: the caller's input k
    int last_use = -1;
  };
  int acquire(const dnnl::memory::desc& md);
  value& val(int v) { return values_[static_cast<std::size_t>(v)]; }
  const value& val(int v) const { return values_[static_cast<std::size_t>(v)]; }
  int reordered(int v, const dnnl::memory::desc& md);
  // For the bands (band_steps.cpp): the leading run of layers that may be
  // banded with its geometry, and the steps of a plan (false: oneDNN
  // would run a band otherwise than the whole layer; nothing added).
  struct band_run;
  band_run leading_band_run() const;
  bool add_bands(const band_run& run, const band_plan& plan);
  dnnl::memory over_at(const dnnl::memory::desc& md, int buf, std::size_t offset);

  const dnnl::engine& engine_;
  dnnl::memory::data_type compute_;
  const std::vector<parsed_layer>& layers_;
  const std::vector<int>& weight_inputs_;
  weights_source weights_;
  shape_instance& instance_;
  std::vector<value> values_;
  std::vector<std::vector<int>> reads_;  // per layer: the values it reads
  std::unordered_map<std::string, int> current_;  // blob -> its latest value
  std::vector<int> temps_;                  // buffers held for the current step only
  int next_value_ = 0;
  // The layer being added.
  const parsed_layer* layer_ = nullptr;
  std::size_t index_ = 0;
  const std::vector<int>* in_ = nullptr;
  int out_ = -1;
};

}  // namespace odp::onednn
