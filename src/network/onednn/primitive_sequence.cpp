/*
 * Turns a parsed list of layers into oneDNN primitives for each input shape and runs them. The
 * constructor folds layers together and checks that every blob has a maker; run() then finds or
 * makes the shape_instance for its shapes and thread count, points its memory at the pool and the
 * caller's inputs, and executes its steps in order. Instances hold no activations of their own:
 * they share the pool's slots, so one sequence runs one instance at a time. Weights sit in a store
 * shared with siblings and are converted when an instance first asks for a layout.
 */
#include "network/onednn/primitive_sequence.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <omp.h>

#include "network/onednn/int8_layers.h"
#include "network/onednn/layers/layer_kinds.h"

namespace odp::onednn {
namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// Slots come from std::aligned_alloc, whose memory must go back through std::free, not delete.
struct aligned_free {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

// `bytes` is the slot's capacity, which make_instance only raises; an instance with a smaller
// buffer uses the front of it.
struct primitive_sequence::pool_slot {
  std::size_t bytes = 0;
  std::unique_ptr<void, aligned_free> data;
};

primitive_sequence::primitive_sequence(std::vector<parsed_layer> layers, std::string input,
                                       std::vector<std::string> outputs, network_precision precision,
                                       std::set<std::string> channels_last)
    : primitive_sequence(std::move(layers), std::vector<std::string>{std::move(input)}, std::move(outputs),
                         KEPT_SHAPES, precision, std::move(channels_last)) {}

// At least one instance is kept: with a limit of 0, instance_for would drop the instance it has
// just made and then return a reference to it.
primitive_sequence::primitive_sequence(std::vector<parsed_layer> layers, std::vector<std::string> inputs,
                                       std::vector<std::string> outputs, std::size_t kept_shapes,
                                       network_precision precision, std::set<std::string> channels_last)
    : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), inputs_(std::move(inputs)),
      outputs_(std::move(outputs)), kept_shapes_(std::max<std::size_t>(kept_shapes, 1)),
      channels_last_(std::move(channels_last)),
      compute_(precision == network_precision::bf16 ? dt::bf16 : dt::f32) {
  // Fusions come first because they remove layers: everything below, and the weight store's keys,
  // go by indices into the shortened list.
  apply_fusions(layers);
  layers_ = std::move(layers);
  for (const auto& l : layers_) {
    if (!rules_for(l.kind).build)
      throw layer_failure(l.name, l.type,
                          fmt::format("layer '{}' ({}) runs on the proposals, after the proposal step", l.name,
                                      l.type));
    // Noted now because weights_in may release the matrix later. A convolution's axis 1 is already
    // per group; a deconvolution's axis 0 is the full input count, so 64 inputs in 2 groups give
    // 32. Layers without weights get 0.
    weight_inputs_.push_back(l.weights.empty()                         ? 0
                             : l.kind == layer_kind::convolution   ? l.weights.size[1]
                             : l.kind == layer_kind::deconvolution ? l.weights.size[0] / l.conv.group
                                                                   : l.weights.cols);
  }
  // Every bottom made before it is read.
  std::vector<std::string> made = inputs_;
  // Tops join `made` only after the layer's bottoms are checked, so a layer that works in place
  // still needs an earlier maker of that blob.
  for (const auto& l : layers_) {
    for (const auto& b : l.bottoms)
      if (std::find(made.begin(), made.end(), b) == made.end())
        throw layer_failure(l.name, l.type,
                            fmt::format("layer '{}' reads '{}', which no earlier layer makes", l.name, b));
    made.insert(made.end(), l.tops.begin(), l.tops.end());
  }
  for (const auto& o : outputs_)
    if (std::find(made.begin(), made.end(), o) == made.end())
      throw std::runtime_error(fmt::format("no layer makes '{}'", o));
}

primitive_sequence::primitive_sequence(std::vector<parsed_layer> layers, std::string input,
                                       std::vector<std::string> outputs, const int8_ranges& ranges,
                                       std::set<std::string> channels_last)
    : primitive_sequence(std::move(layers), std::move(input), std::move(outputs), network_precision::fp32,
                         std::move(channels_last)) {
  // Planned on layers_, after the delegated constructor has folded it, so the plan sees the layers
  // that will really run. The layers it returns are those left in single precision.
  for (const parsed_layer* l : plan_int8(layers_, layer_kind::convolution, ranges, outputs_))
    fp32_layers_.emplace_back(l->name, l->type);
}

primitive_sequence::~primitive_sequence() = default;

double primitive_sequence::last_macs() const { return last_ ? last_->macs : 0; }

// Copies the layers already folded, so no fusion or check is repeated, and shares the weight store
// by pointer. Instances, pool and results start empty, and the stream is a new one on the same
// engine.
primitive_sequence::primitive_sequence(sibling_of from)
    : engine_(from.source.engine_), stream_(engine_), layers_(from.source.layers_),
      fused_relu_(from.source.fused_relu_), fused_slope_(from.source.fused_slope_),
      weight_inputs_(from.source.weight_inputs_), inputs_(from.source.inputs_), outputs_(from.source.outputs_),
      kept_shapes_(from.source.kept_shapes_), band_limits_(from.source.band_limits_),
      channels_last_(from.source.channels_last_),
      compute_(from.source.compute_), weights_(from.source.weights_) {}

std::unique_ptr<primitive_sequence> primitive_sequence::sibling() const {
  // Plain new, since std::make_unique cannot reach the private constructor.
  return std::unique_ptr<primitive_sequence>(new primitive_sequence(sibling_of{*this}));
}

std::size_t primitive_sequence::activation_bytes() const {
  std::size_t n = 0;
  for (const auto& slot : pool_) n += slot.bytes;
  return n;
}

memory primitive_sequence::weights_for(std::size_t index, const memory::desc& md) {
  // The index identifies the same layer in every sibling, because their layer lists are copies in
  // the same order.
  return weights_->with(std::to_string(index), [&](std::vector<memory>& held) { return weights_in(index, md, held); });
}

// Returns a held memory of exactly this layout if there is one; otherwise makes it from the
// layer's own matrix or, once that is released, from the first layout held, and adds it to `held`.
memory primitive_sequence::weights_in(std::size_t index, const memory::desc& md, std::vector<memory>& held) {
  parsed_layer& l = layers_[index];
  for (const auto& m : held)
    if (m.get_desc() == md) return m;
  memory src;
  if (l.weights.empty()) {
    src = held.at(0);  // the weights in the layout made first
  } else {
    memory::desc src_md;
    if (l.kind == layer_kind::convolution) {
      const conv_params& c = l.conv;
      const memory::dim in = weight_inputs_[index];
      // `in` is already per group: 64 outputs in 2 groups with 16 inputs each and a 3 x 3 kernel
      // are described as 2 x 32 x 16 x 3 x 3.
      src_md = c.group > 1 ? memory::desc({c.group, c.outputs / c.group, in, c.kernel_h, c.kernel_w}, dt::f32,
                                          tag::goihw)
                           : memory::desc({c.outputs, in, c.kernel_h, c.kernel_w}, dt::f32, tag::oihw);
    } else if (l.kind == layer_kind::deconvolution) {
      src_md = deconvolution_weights_desc(l);
    } else {
      // The N x K matrix is described with the axes the primitive asks for; plain order keeps the
      // values where they are however K is split.
      src_md = memory::desc(md.dims(), dt::f32, plain_tag(md.dims().size()));
    }
    // Wraps the matrix's data without copying; the const_cast is there because oneDNN takes a
    // non-const pointer.
    src = memory(src_md, engine_, const_cast<float*>(l.weights.ptr<float>()));
    // Quantised weights return before the release below, so a further int8 layout is again
    // quantised from the single-precision values and not from s8 ones.
    if (md.data_type() == dt::s8) {
      held.push_back(int8_weights(l, src, md, engine_, stream_));
      return held.back();
    }
    if (src_md == md) {
      held.push_back(src);
      return src;
    }
  }
  memory dst(md, engine_);
  dnnl::reorder(src, dst).execute(stream_, src, dst);
  // The reorder must have finished reading `src` before the matrix behind it is released.
  stream_.wait();
  held.push_back(dst);
  // Once in a layout of oneDNN's, the weights as read go: a later layout
  // is made from this one (the header over OpenCV's weights goes; a folded
  // convolution's or one read from the file is ours).
  l.weights.release();
  return dst;
}

// Builds the steps for one shape and thread count, then enlarges the shared pool where this
// instance needs more than the earlier ones did.
std::unique_ptr<shape_instance> primitive_sequence::make_instance(const std::vector<std::vector<int>>& shape,
                                                                 int threads) {
  auto p = std::make_unique<shape_instance>();
  step_builder b(engine_, compute_, layers_, inputs_, outputs_, shape, weight_inputs_,
                 [this](std::size_t i, const memory::desc& md) { return weights_for(i, md); }, *p);
  // A copy, so that the limits set by the caller keep their own values while the thread count is
  // this instance's.
  band_limits bands = band_limits_;
  bands.threads = threads;
  p->banded_layers = b.add_leading_bands(bands);
  // The banded layers already have their steps; the rest follow from the first layer after them.
  for (std::size_t i = p->banded_layers; i < layers_.size(); ++i) {
    const layer_kind_rules& rules = rules_for(layers_[i].kind);
    b.add_layer(i, rules.build, rules.threaded);
  }
  std::vector<bool> last;
  for (const auto& o : outputs_) last.push_back(channels_last_.count(o) > 0);
  b.finish(outputs_, last);
  // The pool's slots as large as this instance's buffers.
  const auto& buffers = p->buffers;
  if (pool_.size() < buffers.size()) pool_.resize(buffers.size());
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    pool_slot& slot = pool_[k];
    // A slot of 8192 bytes serves a buffer of 2048 as it is; one of 4096 is replaced for a buffer
    // of 8192.
    if (slot.bytes >= buffers[k]->bytes) continue;
    // The old block goes before the new one is allocated, so both are never held together. Its
    // contents are not carried over.
    slot.data.reset();
    void* mem = std::aligned_alloc(64, buffers[k]->bytes);
    if (!mem) throw std::bad_alloc();
    slot.data.reset(mem);
    slot.bytes = buffers[k]->bytes;
    // Tells instances bound earlier that their pointers are out of date; bind() compares this
    // count.
    ++pool_moves_;
  }
  return p;
}

shape_instance& primitive_sequence::instance_for(const std::vector<std::vector<int>>& shape, int threads) {
  if (shape.size() != inputs_.size())
    throw std::invalid_argument(
        fmt::format("primitive_sequence: {} inputs given, {} wanted", shape.size(), inputs_.size()));
  std::vector<std::vector<int>> key = shape;
  // One 1 x 3 x 600 x 800 input on 8 threads has the key {{1, 3, 600, 800}, {8}}. The number of
  // inputs is fixed, so the last entry is the thread count in every key.
  key.push_back({threads});
  for (auto it = instances_.begin(); it != instances_.end(); ++it)
    if (it->first == key) {
      // Splicing relinks the node without moving the instance, so pointers to it such as last_
      // stay valid.
      instances_.splice(instances_.begin(), instances_, it);
      return *instances_.front().second;
    }
  instances_.emplace_front(std::move(key), make_instance(shape, threads));
  if (instances_.size() > kept_shapes_) instances_.pop_back();
  return *instances_.front().second;
}

void primitive_sequence::bind(shape_instance& p) {
  if (p.bound_once && p.bound_moves == pool_moves_) return;
  for (auto& [m, buf] : p.bound) m.set_data_handle(pool_[static_cast<std::size_t>(buf)].data.get());
  // Offsets are in bytes. Views with a negative `buf` lie in the caller's inputs and are set in
  // run().
  for (auto& v : p.offset_views)
    if (v.buf >= 0) v.m.set_data_handle(static_cast<char*>(pool_[static_cast<std::size_t>(v.buf)].data.get()) + v.offset);
  p.bound_moves = pool_moves_;
  p.bound_once = true;
}

const std::vector<cv::Mat>& primitive_sequence::run(const cv::Mat& data) {
  return run(std::vector<cv::Mat>{data});
}

const std::vector<std::vector<int>>& primitive_sequence::output_shapes(
    const std::vector<std::vector<int>>& input_shapes) {
  // Uses the same key as run(), so a run that follows with these shapes and thread count finds the
  // instance ready.
  return instance_for(input_shapes, omp_get_max_threads()).output_shapes;
}

const std::vector<cv::Mat>& primitive_sequence::run(const std::vector<cv::Mat>& data) {
  std::vector<std::vector<int>> shape;
  for (const cv::Mat& m : data) {
    if (m.type() != CV_32F || !m.isContinuous())
      throw std::invalid_argument("primitive_sequence::run: the inputs must be continuous 32-bit floats");
    shape.emplace_back(m.size.p, m.size.p + m.dims);
  }
  // Read before the steps, which change the value omp_get_max_threads returns.
  const int threads = omp_get_max_threads();
  shape_instance& p = instance_for(shape, threads);
  // Has to follow instance_for, which may have moved slots while making an instance.
  bind(p);
  last_ = &p;
  // Set on every run, even for a bound instance, since the caller may pass other matrices of the
  // same shape.
  for (auto& [m, k] : p.input_views)
    m.set_data_handle(const_cast<float*>(data[static_cast<std::size_t>(k)].ptr<float>()));
  for (auto& v : p.offset_views)
    if (v.buf < 0)
      v.m.set_data_handle(const_cast<uchar*>(data[static_cast<std::size_t>(-1 - v.buf)].data) + v.offset);
  for (auto& s : p.steps) {
    // Small steps run on one thread; the count is set before each step because the previous one
    // may have changed it.
    omp_set_num_threads(s.small ? 1 : threads);
    s.prim.execute(stream_, s.args);
  }
  stream_.wait();
  omp_set_num_threads(threads);
  results_.clear();
  // Headers over the instance's output memory, with no copy.
  for (std::size_t k = 0; k < p.outputs.size(); ++k)
    results_.emplace_back(p.output_shapes[k], CV_32F, p.outputs[k].get_data_handle());
  return results_;
}

}  // namespace odp::onednn
