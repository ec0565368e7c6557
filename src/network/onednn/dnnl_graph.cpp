/*
 * Turns a list of layers into oneDNN primitives and runs them on the CPU. The constructor folds
 * and fuses layers and checks that blobs are made before they are read. plan_for then builds, for
 * given input shapes and a thread count, the steps, their memory layouts and the buffers they
 * share. run fetches a plan, binds it to the pool, points the input views at the caller's data and
 * executes the steps in order. The plans of a graph share its pool and its reordered weights, so
 * runs of one graph must not overlap, and a later run may overwrite earlier results.
 */
#include "network/onednn/dnnl_graph.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <omp.h>

namespace odp::onednn {
namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// Last use of a graph output. No layer index equals it, so the release after each layer leaves the
// output's buffer held.
constexpr int LIVE_TO_END = std::numeric_limits<int>::max();
// Steps other than convolutions and inner products writing fewer values
// than this run on one thread: waking the others costs more than they save.
constexpr memory::dim SMALL_STEP_VALUES = memory::dim{1} << 17;

// The product of the axes: {1, 64, 56, 56} holds 200704 values, above the 131072 of
// SMALL_STEP_VALUES, so a step writing it keeps all threads.
memory::dim values_of(const memory::desc& md) {
  memory::dim n = 1;
  for (auto d : md.dims()) n *= d;
  return n;
}

// Row-major order without blocking. Reshapes depend on it, since they give the same bytes new
// axes.
tag plain_tag(std::size_t ndims) {
  switch (ndims) {
    case 1: return tag::a;
    case 2: return tag::ab;
    case 3: return tag::abc;
    case 4: return tag::abcd;
    case 5: return tag::abcde;
    default: throw std::runtime_error(fmt::format("blobs of {} axes are not supported", ndims));
  }
}

memory::desc plain(const memory::dims& dims, dt type = dt::f32) {
  return memory::desc(dims, type, plain_tag(dims.size()));
}

std::string dims_text(const memory::dims& d) {
  std::string s;
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? " x " : "") + std::to_string(d[i]);
  return s;
}

// Memory from std::aligned_alloc has to go back through std::free, not the delete of the default
// deleter.
struct aligned_free {
  void operator()(void* p) const { std::free(p); }
};

// A plan's buffer: its size and users while the plan is made; its memory
// is the graph's pool slot of the same index.
struct buffer {
  std::size_t bytes = 0;
  // At 0 the buffer may be handed to a later value of the same plan.
  int users = 0;  // live values and temporaries held in it
};

}  // namespace

// Slot b serves buffer b of every kept plan, so its contents do not last from one plan's run to
// another's.
struct dnnl_graph::pool_slot {
  std::size_t bytes = 0;
  std::unique_ptr<void, aligned_free> data;
};

// Everything that depends on the input shapes and the thread count. A dnnl::memory is a shared
// handle, so setting the address through `bound` or `input_views` also reaches the copies held in
// the steps' args and in `outputs`.
struct dnnl_graph::plan {
  struct step {
    dnnl::primitive prim;
    std::unordered_map<int, memory> args;
    bool small = false;  // little work: one thread, no waking of the others
  };
  std::vector<std::pair<memory, int>> input_views;  // over the caller's inputs, with the input of each
  // Executed in this order. Buffers are reused on that assumption, so moving a step can overwrite
  // a value that is still needed.
  std::vector<step> steps;
  std::vector<memory> outputs;
  std::vector<std::vector<int>> output_shapes;
  std::vector<std::unique_ptr<buffer>> buffers;
  // Memory objects over buffers, with the buffer of each; their data
  // handles are the pool's slots as of `bound_moves`.
  std::vector<std::pair<memory, int>> bound;
  std::size_t bound_moves = 0;
  // A new plan's bound_moves says nothing about the pool yet, so the first bind goes through
  // whatever the count is.
  bool bound_once = false;
  // Multiply-accumulates of the convolutions and inner products, summed while planning.
  double macs = 0;
};

// Folds batch_norm and scale layers into the convolution before them: (w * x + b) * s + t equals
// (w * s) * x + (b * s + t). Weight 2 and bias 1 with factor 3 and shift 4 become weight 6 and
// bias 7.
void fold_scale_shift(std::vector<dnnl_layer>& layers) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    dnnl_layer& conv = layers[i];
    if (conv.kind != layer_kind::convolution) continue;
    const std::string top = conv.tops[0];
    // Repeats after each fold, so that a batch_norm followed by a scale both disappear into the
    // same convolution.
    while (true) {
      // The next layer reading the convolution's output.
      std::size_t j = i + 1;
      while (j < layers.size() &&
             std::find(layers[j].bottoms.begin(), layers[j].bottoms.end(), top) == layers[j].bottoms.end())
        ++j;
      if (j == layers.size()) break;
      dnnl_layer& f = layers[j];
      // An in-place layer writes the blob name it reads, so after the fold later layers find the
      // scaled result under the name they already use. As the first reader, it also leaves nobody
      // who wanted the unscaled value.
      const bool in_place = f.bottoms.size() == 1 && f.tops[0] == top;
      if (!in_place || (f.kind != layer_kind::batch_norm && f.kind != layer_kind::scale)) break;
      // The fold needs one factor per output channel; with another count the layer stays and is
      // planned by itself.
      if (static_cast<int>(f.scale.total()) != conv.conv.outputs) break;
      // Copies of a cv::Mat share their data, so scaling without a clone would change the weights
      // for every other holder of them.
      cv::Mat w = conv.weights.clone();
      // A convolution without a bias gets one of zeros, because the shift has to go somewhere.
      cv::Mat b = conv.bias.empty() ? cv::Mat::zeros(1, conv.conv.outputs, CV_32F) : conv.bias.reshape(1, 1).clone();
      // Weights per output, which lie together: 9408 weights for 64 outputs make 147 each, or 3 x
      // 7 x 7.
      const std::size_t per = w.total() / static_cast<std::size_t>(conv.conv.outputs);
      float* wp = w.ptr<float>();
      float* bp = b.ptr<float>();
      const float* s = f.scale.ptr<float>();
      const float* t = f.shift.ptr<float>();
      for (int o = 0; o < conv.conv.outputs; ++o) {
        for (std::size_t k = 0; k < per; ++k) wp[static_cast<std::size_t>(o) * per + k] *= s[o];
        bp[o] = bp[o] * s[o] + t[o];
      }
      conv.weights = w;
      conv.bias = b;
      // Erasing behind i leaves the reference `conv` valid, but `f` must not be used after this.
      layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

// Merges a convolution and the two-input sum that reads it. A convolution from 'x' to 'b' and a
// sum of 'a' and 'b' into 'c' become one convolution that reads 'x' and 'a' and writes 'c'.
void fuse_residual_sums(std::vector<dnnl_layer>& layers) {
  const auto reads = [](const dnnl_layer& l, const std::string& b) {
    return std::find(l.bottoms.begin(), l.bottoms.end(), b) != l.bottoms.end();
  };
  const auto writes = [](const dnnl_layer& l, const std::string& b) {
    return std::find(l.tops.begin(), l.tops.end(), b) != l.tops.end();
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    dnnl_layer& conv = layers[i];
    // A second bottom means that a sum has been merged already, and the plan handles one added
    // value per convolution.
    if (conv.kind != layer_kind::convolution || conv.bottoms.size() != 1) continue;
    const std::string made = conv.tops[0];
    std::size_t j = i + 1;
    while (j < layers.size() && !reads(layers[j], made)) ++j;
    if (j == layers.size()) continue;
    const dnnl_layer& sum = layers[j];
    // The merged form adds exactly one other value with factor 1, so weighted sums, sums of three
    // or more and a value added to itself stay layers of their own.
    if (sum.kind != layer_kind::eltwise || sum.op != eltwise_op::sum || sum.bottoms.size() != 2 ||
        sum.bottoms[0] == sum.bottoms[1] ||
        std::any_of(sum.coeffs.begin(), sum.coeffs.end(), [](float c) { return c != 1.f; }))
      continue;
    // Below, any_of accepts a value made by an earlier layer and none_of a graph input. When two
    // convolutions feed one sum, the first is refused because the other value does not exist yet;
    // the second then takes the sum.
    const std::string other = sum.bottoms[0] == made ? sum.bottoms[1] : sum.bottoms[0];
    // The other value made before the convolution and unchanged up to the
    // sum; the convolution's own output read by the sum alone.
    bool fits = std::any_of(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const dnnl_layer& l) { return writes(l, other); }) ||
                std::none_of(layers.begin(), layers.end(), [&](const dnnl_layer& l) { return writes(l, other); });
    // The sum moves up to the convolution's place, so it would miss a value written between the
    // two.
    for (std::size_t k = i + 1; k < j; ++k) fits = fits && !writes(layers[k], other);
    // The convolution's bare result no longer exists after the merge, so a later reader of its
    // name rules it out.
    for (std::size_t k = j + 1; k < layers.size(); ++k) fits = fits && !reads(layers[k], made);
    if (!fits) continue;
    // plan_for recognises the merged sum by this second bottom. Taking over the sum's tops keeps
    // its readers connected.
    conv.bottoms.push_back(other);
    conv.tops = sum.tops;
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
  }
}

dnnl_graph::dnnl_graph(std::vector<dnnl_layer> layers, std::string input, std::vector<std::string> outputs,
                       network_precision precision, std::set<std::string> channels_last)
    : dnnl_graph(std::move(layers), std::vector<std::string>{std::move(input)}, std::move(outputs), KEPT_SHAPES, precision,
                 std::move(channels_last)) {}

// Prepares the layers without planning, since the shapes are not known yet. At least one plan is
// kept, because plan_for returns a reference to the one it has just stored. The bf16 choice
// applies to convolutions and inner products; other layers take their input's format or ask for
// f32. Throws std::runtime_error when a layer or an output names a blob that nothing has made.
dnnl_graph::dnnl_graph(std::vector<dnnl_layer> layers, std::vector<std::string> inputs,
                       std::vector<std::string> outputs, std::size_t kept_shapes, network_precision precision,
                       std::set<std::string> channels_last)
    : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), inputs_(std::move(inputs)),
      outputs_(std::move(outputs)), kept_shapes_(std::max<std::size_t>(kept_shapes, 1)),
      channels_last_(std::move(channels_last)),
      compute_(precision == network_precision::bf16 ? dt::bf16 : dt::f32) {
  // Goes first: an in-place scale between a convolution and its sum or ReLU would be the first
  // reader and stop the searches that follow.
  fold_scale_shift(layers);
  // Goes before the ReLU search, because a merged convolution writes the sum's top and an in-place
  // ReLU on that sum can then be attached as well.
  fuse_residual_sums(layers);
  // ReLU in place after a convolution: a post-op of the convolution.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // One entry per layer of layers_, so all three share an index. A fused ReLU is erased from
    // `layers` before the loop reaches it and gets no entry.
    fused_relu_.push_back(false);
    fused_slope_.push_back(0);
    const dnnl_layer& l = layers[i];
    layers_.push_back(l);
    if (l.kind != layer_kind::convolution) continue;
    std::size_t j = i + 1;
    while (j < layers.size() && std::find(layers[j].bottoms.begin(), layers[j].bottoms.end(),
                                          l.tops[0]) == layers[j].bottoms.end())
      ++j;
    // The ReLU must be in place as well as the first reader; then nobody is left who needs the
    // value before it.
    if (j < layers.size() && layers[j].kind == layer_kind::relu && layers[j].tops[0] == l.tops[0]) {
      fused_relu_.back() = true;
      fused_slope_.back() = layers[j].negative_slope;
      layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  // Stored apart from the weights because weights_for may release the matrix, and its sizes with
  // it, while later plans still need them. For a convolution this is the input channels per group.
  for (const auto& l : layers_)
    weight_inputs_.push_back(l.weights.empty() ? 0
                             : l.kind == layer_kind::convolution ? l.weights.size[1]
                                                                 : l.weights.cols);
  // Every bottom made before it is read.
  std::vector<std::string> made = inputs_;
  // A layer's tops join the list after its bottoms are checked, so it cannot count on its own
  // output. Passing this check is what lets plan_for look names up with ver.at.
  for (const auto& l : layers_) {
    for (const auto& b : l.bottoms)
      if (std::find(made.begin(), made.end(), b) == made.end())
        throw std::runtime_error(fmt::format("layer '{}' reads '{}', which no earlier layer makes", l.name, b));
    made.insert(made.end(), l.tops.begin(), l.tops.end());
  }
  for (const auto& o : outputs_)
    if (std::find(made.begin(), made.end(), o) == made.end())
      throw std::runtime_error(fmt::format("no layer makes '{}'", o));
}

dnnl_graph::~dnnl_graph() = default;

double dnnl_graph::last_macs() const { return last_ ? last_->macs : 0; }

// Gives a layer's weights in layout `md`. Each layout is made once and kept, so plans for other
// shapes share it. The source is the layer's own matrix or, once that is released, the first copy
// held.
memory dnnl_graph::weights_for(std::size_t index, const memory::desc& md) {
  dnnl_layer& l = layers_[index];
  auto& held = weights_[index];
  for (const auto& m : held)
    if (m.get_desc() == md) return m;
  memory src;
  if (l.weights.empty()) {
    src = held.at(0);  // the bfloat16 weights, in the layout made first
  } else {
    memory::desc src_md;
    if (l.kind == layer_kind::convolution) {
      const conv_params& c = l.conv;
      const memory::dim in = weight_inputs_[index];
      // Grouped weights get a leading group axis: 64 outputs in 2 groups with 16 inputs each are
      // {2, 32, 16, h, w}.
      src_md = c.group > 1 ? memory::desc({c.group, c.outputs / c.group, in, c.kernel_h, c.kernel_w},
                                          dt::f32, tag::goihw)
                           : memory::desc({c.outputs, in, c.kernel_h, c.kernel_w}, dt::f32, tag::oihw);
    } else {
      src_md = memory::desc(md.dims(), dt::f32, plain_tag(md.dims().size()));
    }
    // Lies over the layer's matrix without copying. If oneDNN wants this very layout, the steps
    // read the matrix directly, so it has to live as long as the plans.
    src = memory(src_md, engine_, const_cast<float*>(l.weights.ptr<float>()));
    if (src_md == md) {
      held.push_back(src);
      return src;
    }
  }
  memory dst(md, engine_);
  dnnl::reorder(src, dst).execute(stream_, src, dst);
  // The reorder must be finished before its source can be released below.
  stream_.wait();
  held.push_back(dst);
  // In bf16 no single-precision copy is kept (a folded convolution's is
  // ours; otherwise the header over OpenCV's weights goes).
  if (md.data_type() == dt::bf16) l.weights.release();
  return dst;
}

// Finds the plan for these shapes and this thread count, or makes it. Planning walks the layers
// twice: first to learn where each value is read last, then to create the primitives and assign
// buffers with that knowledge. The reference holds until newer plans push this one out. Throws
// std::invalid_argument for a wrong number of inputs and std::runtime_error for a layer that
// cannot take its input.
dnnl_graph::plan& dnnl_graph::plan_for(const std::vector<std::vector<int>>& shape, int threads) {
  if (shape.size() != inputs_.size())
    throw std::invalid_argument(fmt::format("dnnl_graph: {} inputs given, {} wanted", shape.size(), inputs_.size()));
  // The thread count joins the key as a last one-element shape, because oneDNN prepares its
  // primitives for the thread count in force when they are created.
  std::vector<std::vector<int>> key = shape;
  key.push_back({threads});
  for (auto it = plans_.begin(); it != plans_.end(); ++it)
    if (it->first == key) {
      // Moves the plan to the front without copying it, so the one at the back is the one unused
      // for longest.
      plans_.splice(plans_.begin(), plans_, it);
      return *plans_.front().second;
    }
  auto p = std::make_unique<plan>();

  // Values: one per blob version; buffers reused once no live value uses them.
  struct value {
    // Known once the maker is planned; often a layout that oneDNN picked.
    memory::desc md;
    int buf = -1;  // -1 - k: the caller's input k
    // Index of the last layer that reads the value, or -1 when no layer does.
    int last_use = -1;
  };
  std::vector<value> values;
  std::map<std::string, int> current;
  std::vector<std::vector<int>> reads(layers_.size());
  {
    // Numbers the values, inputs first, then tops in layer order. With input 'data', a convolution
    // making 'c' and a dropout in place on 'c', data is 0, the first 'c' is 1 and the second 2.
    // The dropout reads 1, while an output 'c' means 2.
    std::map<std::string, int> ver;
    for (std::size_t k = 0; k < inputs_.size(); ++k) ver[inputs_[k]] = static_cast<int>(k);
    int count = static_cast<int>(inputs_.size());
    std::vector<int> last(inputs_.size(), -1);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      for (const auto& b : layers_[i].bottoms) {
        reads[i].push_back(ver.at(b));
        // Later layers overwrite earlier ones here, so the last reader remains.
        last[static_cast<std::size_t>(ver.at(b))] = static_cast<int>(i);
      }
      for (const auto& t : layers_[i].tops) {
        ver[t] = count++;
        last.push_back(-1);
      }
    }
    // Comes after the walk so that it replaces the index of any layer that reads the output too.
    for (const auto& o : outputs_) last[static_cast<std::size_t>(ver.at(o))] = LIVE_TO_END;
    values.resize(static_cast<std::size_t>(count));
    for (std::size_t v = 0; v < values.size(); ++v) values[v].last_use = last[v];
    current = ver;
  }
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    // The caller's data is plain f32 whatever compute_ is; a step that wants something else gets a
    // reorder in front of it.
    values[k].md = plain(memory::dims(shape[k].begin(), shape[k].end()));
    // Input 0 becomes -1 and input 1 becomes -2. Negative numbers stay outside the pool and its
    // user counts, so no value is placed on the caller's memory by reuse.
    values[k].buf = -1 - static_cast<int>(k);
  }

  auto& buffers = p->buffers;
  // Takes the smallest free buffer that is large enough, or adds one, and counts one user that
  // must be given back later. New sizes are rounded up to a multiple of 64, the alignment used for
  // the pool: 100 bytes become (100 + 63) / 64 * 64 = 128.
  const auto acquire = [&](const memory::desc& md) {
    const std::size_t bytes = std::max<std::size_t>(md.get_size(), 64);
    int best = -1;
    for (std::size_t b = 0; b < buffers.size(); ++b)
      if (buffers[b]->users == 0 && buffers[b]->bytes >= bytes &&
          (best < 0 || buffers[b]->bytes < buffers[static_cast<std::size_t>(best)]->bytes))
        best = static_cast<int>(b);
    if (best < 0) {
      auto nb = std::make_unique<buffer>();
      nb->bytes = (bytes + 63) / 64 * 64;
      buffers.push_back(std::move(nb));
      best = static_cast<int>(buffers.size() - 1);
    }
    buffers[static_cast<std::size_t>(best)]->users++;
    return best;
  };
  // Memory over a buffer; over the caller's input k (its address set at
  // every run) for buffer -1 - k.
  const auto mem_of = [&](const memory::desc& md, int buf) {
    // The address stays null until bind fills it in, since the pool's slots are sized at the end
    // of planning.
    if (buf >= 0) {
      memory m(md, engine_, nullptr);
      p->bound.emplace_back(m, buf);
      return m;
    }
    p->input_views.emplace_back(memory(md, engine_, nullptr), -1 - buf);
    return p->input_views.back().first;
  };
  std::vector<int> temps;  // buffers held for the current step only
  // The value in layout `md`, reordered into a temporary when it is not.
  const auto in_layout = [&](int v, const memory::desc& md) {
    // Adds no step when the layout already fits. A reorder also converts between f32 and bf16. The
    // value keeps its own layout, so another reader with the same wish gets a reorder of its own.
    const value& val = values[static_cast<std::size_t>(v)];
    if (val.md == md) return mem_of(val.md, val.buf);
    const int b = acquire(md);
    // Last in the list, where the inner product and the reshape pick it up with temps.back().
    temps.push_back(b);
    memory src = mem_of(val.md, val.buf), dst = mem_of(md, b);
    p->steps.push_back({dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}});
    return dst;
  };
  // Gives value v a buffer of its own. The layer's inputs still count as users of theirs, so the
  // two cannot coincide.
  const auto make = [&](int v, const memory::desc& md) {
    values[static_cast<std::size_t>(v)].md = md;
    values[static_cast<std::size_t>(v)].buf = acquire(md);
    return mem_of(md, values[static_cast<std::size_t>(v)].buf);
  };
  // Lets value v share the buffer of `from` under another descriptor. The extra user keeps the
  // buffer held until both values are done; the caller's inputs have no count to raise.
  const auto alias = [&](int v, int from, const memory::desc& md) {
    values[static_cast<std::size_t>(v)].md = md;
    values[static_cast<std::size_t>(v)].buf = values[static_cast<std::size_t>(from)].buf;
    if (values[static_cast<std::size_t>(v)].buf >= 0) buffers[static_cast<std::size_t>(values[static_cast<std::size_t>(v)].buf)]->users++;
    return mem_of(md, values[static_cast<std::size_t>(v)].buf);
  };

  std::map<std::string, int> ver;
  for (std::size_t k = 0; k < inputs_.size(); ++k) ver[inputs_[k]] = static_cast<int>(k);
  int next_value = static_cast<int>(inputs_.size());
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const dnnl_layer& l = layers_[i];
    const std::vector<int>& in = reads[i];
    // One number per layer, which has to match the first walk; it does so for layers with a single
    // top.
    const int out = next_value++;
    const std::size_t first_step = p->steps.size();
    // Refers into `values`, which no longer changes size, so it stays valid while the output's
    // entry is filled in. Every layer needs at least one bottom for this.
    const memory::desc& src_md = values[static_cast<std::size_t>(in[0])].md;
    const memory::dims src_dims = src_md.dims();
    const auto fail = [&](const std::string& why) -> std::runtime_error {
      return std::runtime_error(fmt::format("layer '{}' ({}) cannot run on its input {}: {}", l.name,
                                            l.type, dims_text(src_dims), why));
    };
    try {
      switch (l.kind) {
        case layer_kind::convolution: {
          const conv_params& c = l.conv;
          if (src_dims.size() != 4) throw fail("not 4 axes");
          const memory::dim w_in = weight_inputs_[i];
          if (src_dims[1] != static_cast<memory::dim>(c.group) * w_in)
            throw fail(fmt::format("{} channels, the weights want {} x {}", src_dims[1], c.group, w_in));
          // The reach of a dilated kernel: 3 rows at dilation 2 span 2 * 2 + 1 = 5.
          const memory::dim ext_h = static_cast<memory::dim>(c.dilation_h) * (c.kernel_h - 1) + 1;
          const memory::dim ext_w = static_cast<memory::dim>(c.dilation_w) * (c.kernel_w - 1) + 1;
          // Rounded down, unlike pooling: 224 rows with kernel 7, stride 2 and padding 3 give (224
          // + 6 - 7) / 2 + 1 = 112.
          const memory::dim oh = (src_dims[2] + 2 * c.pad_h - ext_h) / c.stride_h + 1;
          const memory::dim ow = (src_dims[3] + 2 * c.pad_w - ext_w) / c.stride_w + 1;
          // The size alone does not show a kernel that is too large, since integer division rounds
          // towards zero: 2 rows under a kernel of 3 at stride 2 give -1 / 2 + 1 = 1.
          if (src_dims[2] + 2 * c.pad_h < ext_h || src_dims[3] + 2 * c.pad_w < ext_w || oh <= 0 || ow <= 0)
            throw fail("the input is smaller than the kernel");
          const memory::dims dst_dims{src_dims[0], c.outputs, oh, ow};
          memory::dims w_dims = c.group > 1
              ? memory::dims{c.group, c.outputs / c.group, w_in, c.kernel_h, c.kernel_w}
              : memory::dims{c.outputs, w_in, c.kernel_h, c.kernel_w};
          const bool bias = !l.bias.empty();
          // The tag `any` leaves the layouts to oneDNN, which usually picks blocked ones. The bias
          // stays f32 also when the rest is bf16.
          const memory::desc any_src(src_dims, compute_, tag::any), any_w(w_dims, compute_, tag::any),
              any_dst(dst_dims, compute_, tag::any), bias_md({c.outputs}, dt::f32, tag::a);
          // oneDNN counts the gaps between kernel elements, so a dilation of 1 is passed as 0.
          const memory::dims strides{c.stride_h, c.stride_w}, dil{c.dilation_h - 1, c.dilation_w - 1},
              pad{c.pad_h, c.pad_w};
          const dnnl::convolution_forward::desc d =
              bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                     dnnl::algorithm::convolution_direct, any_src, any_w,
                                                     bias_md, any_dst, strides, dil, pad, pad)
                   : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                     dnnl::algorithm::convolution_direct, any_src, any_w,
                                                     any_dst, strides, dil, pad, pad);
          // A second bottom: the value the convolution's result is added to.
          const bool adds = in.size() > 1;
          // The sum is added onto what already lies in the destination, value by value, without
          // broadcasting.
          if (adds && values[static_cast<std::size_t>(in[1])].md.dims() != dst_dims)
            throw fail("the value it is added to has another shape");
          dnnl::primitive_attr attr;
          if (adds || fused_relu_[i]) {
            dnnl::post_ops po;
            // Post-ops run in the order they are appended, so the ReLU sees the convolution's
            // result with the other value already added.
            if (adds) po.append_sum(1.f);
            if (fused_relu_[i]) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, fused_slope_[i], 0.f);
            attr.set_post_ops(po);
          }
          const dnnl::convolution_forward::primitive_desc pd(d, attr, engine_);
          memory src = in_layout(in[0], pd.src_desc());
          memory w = weights_for(i, pd.weights_desc());
          memory dst;
          if (adds) {
            // Into the added value's own buffer when nothing reads it later
            // and no other value lives in it (the input, an alias), else
            // onto a copy of it.
            const value& v = values[static_cast<std::size_t>(in[1])];
            // The convolution must not read its source from the buffer it writes, hence in[1] !=
            // in[0]. The layout has to match too, as the destination is read in the convolution's
            // own layout.
            if (v.md == pd.dst_desc() && v.buf >= 0 && v.last_use == static_cast<int>(i) && in[1] != in[0] &&
                buffers[static_cast<std::size_t>(v.buf)]->users == 1) {
              // The buffer has two users from here to the end of the layer, where the added value
              // gives up its share and the result keeps it.
              dst = alias(out, in[1], pd.dst_desc());
            } else {
              // The copy has to run before the convolution, which adds to whatever its destination
              // holds. The reorder also brings the value into the destination's layout and number
              // format.
              memory from = mem_of(v.md, v.buf);
              dst = make(out, pd.dst_desc());
              p->steps.push_back({dnnl::reorder(from, dst), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, dst}}});
            }
          } else {
            dst = make(out, pd.dst_desc());
          }
          std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
          // Lies over the layer's own matrix, which therefore has to outlive the plan.
          if (bias) args[DNNL_ARG_BIAS] = memory(bias_md, engine_, const_cast<float*>(l.bias.ptr<float>()));
          p->steps.push_back({dnnl::convolution_forward(pd), std::move(args)});
          // w_in counts the inputs of one group, so grouped convolutions are not overcounted. One
          // image with 64 x 112 x 112 outputs, 3 inputs and a 7 x 7 kernel comes to 118013952.
          p->macs += static_cast<double>(src_dims[0]) * c.outputs * oh * ow * static_cast<double>(w_in) *
                     c.kernel_h * c.kernel_w;
          break;
        }
        case layer_kind::relu: {
          // Works in the layout the input already has, so no reorder is needed.
          const dnnl::eltwise_forward::primitive_desc pd(
              dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_relu,
                                          src_md, l.negative_slope, 0.f),
              engine_);
          memory src = mem_of(src_md, values[static_cast<std::size_t>(in[0])].buf);
          memory dst = make(out, pd.dst_desc());
          p->steps.push_back({dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}});
          break;
        }
        case layer_kind::pooling: {
          if (src_dims.size() != 4) throw fail("not 4 axes");
          // A copy, because a global window takes the size of this plan's input and the layer must
          // stay usable for other shapes.
          pool_params k = l.pool;
          if (k.global) {
            k.kernel_h = static_cast<int>(src_dims[2]);
            k.kernel_w = static_cast<int>(src_dims[3]);
            k.stride_h = k.stride_w = 1;
            k.pad_h = k.pad_w = 0;
          }
          if (src_dims[2] + 2 * k.pad_h < k.kernel_h || src_dims[3] + 2 * k.pad_w < k.kernel_w)
            throw fail("the input is smaller than the window");
          const int h = static_cast<int>(src_dims[2]), w = static_cast<int>(src_dims[3]);
          const memory::dim oh = caffe_pooled_size(h, k.kernel_h, k.stride_h, k.pad_h);
          const memory::dim ow = caffe_pooled_size(w, k.kernel_w, k.stride_w, k.pad_w);
          // The padding after the input that the last window reaches; none
          // when it ends inside the input (a kernel smaller than the stride).
          const memory::dim end_h = std::max<memory::dim>(0, (oh - 1) * k.stride_h + k.kernel_h - h - k.pad_h);
          // 56 windows of 3 at stride 2 without padding end at column 55 * 2 + 3 = 113; over 112
          // columns that makes end_w 1.
          const memory::dim end_w = std::max<memory::dim>(0, (ow - 1) * k.stride_w + k.kernel_w - w - k.pad_w);
          const bool padded = k.pad_h > 0 || k.pad_w > 0;
          // Unpadded, Caffe divides by the window clipped to the input, as
          // exclude_padding does; padded, by the window clipped to the padded
          // input, which include_padding (the whole window) gives wherever a
          // window ends inside the padding.
          const dnnl::algorithm alg = k.max ? dnnl::algorithm::pooling_max
                                      : padded ? dnnl::algorithm::pooling_avg_include_padding
                                               : dnnl::algorithm::pooling_avg_exclude_padding;
          const memory::desc dst_any({src_dims[0], src_dims[1], oh, ow}, src_md.data_type(), tag::any);
          const dnnl::pooling_forward::primitive_desc pd(
              dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, alg, src_md, dst_any,
                                          {k.stride_h, k.stride_w}, {k.kernel_h, k.kernel_w}, {k.pad_h, k.pad_w},
                                          {end_h, end_w}),
              engine_);
          memory src = in_layout(in[0], pd.src_desc());
          memory dst = make(out, pd.dst_desc());
          p->steps.push_back({dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}});
          // Windows reaching past the padding (ceil rounding): each output
          // times whole window / Caffe's divisor, one plane of factors per
          // image multiplied in place (as a post-op of the pooling, oneDNN
          // would run a slower kernel).
          if (!k.max && padded && (end_h > k.pad_h || end_w > k.pad_w)) {
            const memory::desc f_md({src_dims[0], 1, oh, ow}, dt::f32, tag::abcd);
            // Owns its memory instead of using the pool, because the factors are written once,
            // now, and every run of the plan reads them.
            memory factors(f_md, engine_);
            float* f = static_cast<float*>(factors.get_data_handle());
            // A 3 x 3 window reaching one column past the padded input was divided by 9 where
            // Caffe divides by 3 x 2, so its factor is 9 / 6 = 1.5.
            const double whole = static_cast<double>(k.kernel_h) * k.kernel_w;
            for (memory::dim n = 0; n < src_dims[0]; ++n)
              for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x)
                  *f++ = static_cast<float>(
                      whole / (static_cast<double>(caffe_average_divisor(h, k.kernel_h, k.stride_h, k.pad_h, y)) *
                               caffe_average_divisor(w, k.kernel_w, k.stride_w, k.pad_w, x)));
            const dnnl::binary::primitive_desc mul(
                dnnl::binary::desc(dnnl::algorithm::binary_mul, pd.dst_desc(), f_md, pd.dst_desc()), engine_);
            p->steps.push_back(
                {dnnl::binary(mul), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, factors}, {DNNL_ARG_DST, dst}}});
          }
          break;
        }
        case layer_kind::lrn: {
          if (src_dims.size() != 4) throw fail("not 4 axes");
          const dnnl::lrn_forward::primitive_desc pd(
              dnnl::lrn_forward::desc(dnnl::prop_kind::forward_inference,
                                      l.lrn.within_channel ? dnnl::algorithm::lrn_within_channel
                                                           : dnnl::algorithm::lrn_across_channels,
                                      src_md, l.lrn.size, l.lrn.alpha, l.lrn.beta, l.lrn.k),
              engine_);
          memory src = in_layout(in[0], pd.src_desc());
          memory dst = make(out, pd.dst_desc());
          p->steps.push_back({dnnl::lrn_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}});
          break;
        }
        case layer_kind::inner_product: {
          // The first axis gives the rows and the others are flattened: {2, 256, 6, 6} is 2 rows
          // of 9216 values.
          memory::dim rows = src_dims[0], cols = 1;
          for (std::size_t a = 1; a < src_dims.size(); ++a) cols *= src_dims[a];
          if (cols != weight_inputs_[i])
            throw fail(fmt::format("{} values per row, the weights want {}", cols, weight_inputs_[i]));
          // The values must be in plain order before they can be seen as rows; a blocked layout
          // would mix them up.
          const memory::desc flat = plain(src_dims, compute_);
          in_layout(in[0], flat);
          // The buffer that now holds the plain values: the input's own if its layout fitted,
          // otherwise the temporary that in_layout has just taken.
          const int src_buf = values[static_cast<std::size_t>(in[0])].md == flat
                                  ? values[static_cast<std::size_t>(in[0])].buf
                                  : temps.back();
          const memory::desc src2 = plain({rows, cols}, compute_), w_any({l.outputs, cols}, compute_, tag::any),
              bias_md({l.outputs}, dt::f32, tag::a), dst_md = plain({rows, l.outputs}, compute_);
          const bool bias = !l.bias.empty();
          const dnnl::inner_product_forward::primitive_desc pd(
              bias ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src2, w_any, bias_md, dst_md)
                   : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src2, w_any, dst_md),
              engine_);
          // The same bytes seen with two axes, so flattening costs no step of its own.
          memory src_rows = mem_of(pd.src_desc(), src_buf);
          memory w = weights_for(i, pd.weights_desc());
          memory dst = make(out, pd.dst_desc());
          std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src_rows}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
          if (bias) args[DNNL_ARG_BIAS] = memory(bias_md, engine_, const_cast<float*>(l.bias.ptr<float>()));
          p->steps.push_back({dnnl::inner_product_forward(pd), std::move(args)});
          p->macs += static_cast<double>(rows) * cols * l.outputs;
          break;
        }
        case layer_kind::softmax: {
          // Negative axes count from the end: -1 of four axes is 3.
          const int axis = l.axis < 0 ? l.axis + static_cast<int>(src_dims.size()) : l.axis;
          if (axis < 0 || axis >= static_cast<int>(src_dims.size())) throw fail("axis out of range");
          // oneDNN's fast softmax wants the axis innermost: channels last
          // for the channels of four axes.
          const memory::desc md = (src_dims.size() == 4 && axis == 1)
                                      ? memory::desc(src_dims, dt::f32, tag::acdb)
                                      : plain(src_dims);
          // Also turns a bf16 input into f32, the format used for softmax here.
          memory src = in_layout(in[0], md);
          const dnnl::softmax_forward::primitive_desc pd(
              dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, axis), engine_);
          // The result keeps this layout. A channel softmax over four axes is then already in the
          // order that a channels-last output asks for, and needs no reorder at the end.
          memory dst = make(out, md);
          p->steps.push_back({dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}});
          break;
        }
        case layer_kind::dropout:
          // Passes its input through, so the output shares the buffer and no step is added.
          alias(out, in[0], src_md);
          break;
        case layer_kind::reshape:
        case layer_kind::flatten: {
          memory::dims nd;
          memory::dim total = 1;
          for (auto d : src_dims) total *= d;
          if (l.kind == layer_kind::flatten) {
            const int n = static_cast<int>(src_dims.size());
            // With axis 1 and end axis -1, {2, 3, 4, 5} becomes {2, 60}; the axes outside the
            // range stay as they are.
            const int a = l.axis < 0 ? l.axis + n : l.axis, e = l.end_axis < 0 ? l.end_axis + n : l.end_axis;
            if (a < 0 || e >= n || a > e) throw fail("axes out of range");
            for (int k = 0; k < a; ++k) nd.push_back(src_dims[static_cast<std::size_t>(k)]);
            memory::dim m = 1;
            for (int k = a; k <= e; ++k) m *= src_dims[static_cast<std::size_t>(k)];
            nd.push_back(m);
            for (int k = e + 1; k < n; ++k) nd.push_back(src_dims[static_cast<std::size_t>(k)]);
          } else {
            int infer = -1;
            memory::dim known = 1;
            // A 0 copies the input's dim at the same place and a -1 takes what is left over: {2,
            // 12, 5} under {0, -1, 10} has 120 values, of which 2 * 10 = 20 are known, so the
            // result is {2, 6, 10}.
            for (std::size_t k = 0; k < l.shape.size(); ++k) {
              memory::dim d = l.shape[k];
              if (d == 0) {
                if (k >= src_dims.size()) throw fail("dim 0 past the input's axes");
                d = src_dims[k];
              } else if (d == -1) {
                if (infer >= 0) throw fail("two dims of -1");
                infer = static_cast<int>(k);
                // Holds the place until the other dims are known, and stays out of `known`.
                nd.push_back(1);
                continue;
              } else if (d < 0) {
                throw fail("negative dim");
              }
              known *= d;
              nd.push_back(d);
            }
            if (infer >= 0) {
              // The test for 0 has to come first, or the remainder would divide by zero.
              if (known == 0 || total % known != 0) throw fail("the shape does not divide the input");
              nd[static_cast<std::size_t>(infer)] = total / known;
            }
            memory::dim got = 1;
            for (auto d : nd) got *= d;
            if (got != total || nd.empty()) throw fail("the shape does not hold the input's values");
          }
          // New axes over the same bytes are right in plain order only, so a blocked input is
          // reordered first.
          const memory::desc flat = plain(src_dims, src_md.data_type());
          in_layout(in[0], flat);
          if (src_md == flat) {
            alias(out, in[0], plain(nd, src_md.data_type()));
          } else {
            // The reordered copy becomes the value itself.
            const int b = temps.back();
            // Off the list, so the release after the layer does not touch it; the user counted for
            // the temporary now stands for the new value.
            temps.pop_back();
            values[static_cast<std::size_t>(out)].md = plain(nd, src_md.data_type());
            values[static_cast<std::size_t>(out)].buf = b;
          }
          break;
        }
        case layer_kind::concat: {
          std::vector<memory::desc> mds;
          for (int v : in) mds.push_back(values[static_cast<std::size_t>(v)].md);
          // Bottoms of different number formats are joined in the first's.
          const bool mixed = std::any_of(mds.begin(), mds.end(), [&](const memory::desc& m) {
            return m.data_type() != src_md.data_type();
          });
          const int n = static_cast<int>(src_dims.size());
          const int axis = l.axis < 0 ? l.axis + n : l.axis;
          if (axis < 0 || axis >= n) throw fail("axis out of range");
          for (const auto& m : mds) {
            if (m.dims().size() != src_dims.size()) throw fail("bottoms of different axes");
            for (int a = 0; a < n; ++a)
              if (a != axis && m.dims()[static_cast<std::size_t>(a)] != src_dims[static_cast<std::size_t>(a)])
                throw fail("bottoms of different shapes");
          }
          std::vector<memory> srcs;
          for (std::size_t k = 0; k < in.size(); ++k) {
            // With equal formats each bottom keeps its layout and in_layout adds no step. With
            // mixed ones `mds` is changed as well, because the primitive is created from it and
            // has to describe the reordered sources.
            if (mixed) mds[k] = plain(mds[k].dims(), src_md.data_type());
            srcs.push_back(in_layout(in[k], mds[k]));
          }
          const dnnl::concat::primitive_desc pd(axis, mds, engine_);
          std::unordered_map<int, memory> args;
          for (std::size_t k = 0; k < in.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
          args[DNNL_ARG_DST] = make(out, pd.dst_desc());
          p->steps.push_back({dnnl::concat(pd), std::move(args)});
          break;
        }
        case layer_kind::eltwise: {
          for (int v : in)
            if (values[static_cast<std::size_t>(v)].md.dims() != src_dims) throw fail("bottoms of different shapes");
          if (l.op == eltwise_op::sum) {
            // Without coefficients the values are added as they are.
            std::vector<float> scales = l.coeffs.empty() ? std::vector<float>(in.size(), 1.f) : l.coeffs;
            std::vector<memory::desc> mds;
            std::vector<memory> srcs;
            for (int v : in) {
              // All bottoms are brought into the layout and format of the first, which the result
              // takes too.
              srcs.push_back(in_layout(v, src_md));
              mds.push_back(src_md);
            }
            const dnnl::sum::primitive_desc pd(src_md, scales, mds, engine_);
            std::unordered_map<int, memory> args;
            for (std::size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
            args[DNNL_ARG_DST] = make(out, src_md);
            p->steps.push_back({dnnl::sum(pd), std::move(args)});
          } else {
            // Any operation other than sum and prod is computed as a maximum.
            const dnnl::algorithm alg = l.op == eltwise_op::prod ? dnnl::algorithm::binary_mul : dnnl::algorithm::binary_max;
            const dnnl::binary::primitive_desc pd(dnnl::binary::desc(alg, src_md, src_md, src_md), engine_);
            memory acc = make(out, src_md);
            memory first = mem_of(src_md, values[static_cast<std::size_t>(in[0])].buf);
            // A binary primitive takes two values, so more are gathered in `acc`: for a, b and c
            // the steps write max(a, b) and then max(acc, c). The first step reads the first
            // bottom where it lies, which saves a copy.
            for (std::size_t k = 1; k < in.size(); ++k) {
              memory other = in_layout(in[k], src_md);
              p->steps.push_back({dnnl::binary(pd), {{DNNL_ARG_SRC_0, k == 1 ? first : acc}, {DNNL_ARG_SRC_1, other}, {DNNL_ARG_DST, acc}}});
            }
          }
          break;
        }
        case layer_kind::batch_norm:
        case layer_kind::scale: {
          if (src_dims.size() < 2 || src_dims[1] != static_cast<memory::dim>(l.scale.total()))
            throw fail(fmt::format("{} factors for its channels", l.scale.total()));
          // The factors get an axis of 1 everywhere but at the channels, {1, 64, 1, 1} for 64
          // channels, and oneDNN broadcasts them over the rest.
          memory::dims fd(src_dims.size(), 1);
          fd[1] = src_dims[1];
          const memory::desc f_md = plain(fd);
          const dnnl::binary::primitive_desc mul(dnnl::binary::desc(dnnl::algorithm::binary_mul, src_md, f_md, src_md), engine_);
          const dnnl::binary::primitive_desc add(dnnl::binary::desc(dnnl::algorithm::binary_add, src_md, f_md, src_md), engine_);
          memory src = mem_of(src_md, values[static_cast<std::size_t>(in[0])].buf);
          memory dst = make(out, src_md);
          memory s(f_md, engine_, const_cast<float*>(l.scale.ptr<float>()));
          memory t(f_md, engine_, const_cast<float*>(l.shift.ptr<float>()));
          // Multiplies into the output and then adds the shift in place there, so these two steps
          // must keep their order and the input stays untouched for other readers.
          p->steps.push_back({dnnl::binary(mul), {{DNNL_ARG_SRC_0, src}, {DNNL_ARG_SRC_1, s}, {DNNL_ARG_DST, dst}}});
          p->steps.push_back({dnnl::binary(add), {{DNNL_ARG_SRC_0, dst}, {DNNL_ARG_SRC_1, t}, {DNNL_ARG_DST, dst}}});
          break;
        }
        case layer_kind::roi_pooling:
          throw fail("region pooling runs on the proposals, after the proposal step");
      }
    } catch (const dnnl::error& e) {
      // Adds the layer's name and input shape to oneDNN's message; errors already made by `fail`
      // are of another type and pass by.
      throw fail(fmt::format("oneDNN: {}", e.what()));
    }
    // Covers the reorders added for this layer too, as first_step was taken before any of them.
    if (l.kind != layer_kind::convolution && l.kind != layer_kind::inner_product)
      for (std::size_t k = first_step; k < p->steps.size(); ++k)
        p->steps[k].small = values_of(values[static_cast<std::size_t>(out)].md) < SMALL_STEP_VALUES;
    ver[l.tops[0]] = out;
    // Buffers of values read for the last time, and the step's temporaries.
    for (int b : temps) buffers[static_cast<std::size_t>(b)]->users--;
    // Temporaries are given back after the output has its buffer; sooner, the output could have
    // landed on memory its own step still reads.
    temps.clear();
    std::vector<int> seen;
    for (int v : in) {
      // A bottom listed twice still holds its buffer once, so it is released once.
      if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
      seen.push_back(v);
      value& val = values[static_cast<std::size_t>(v)];
      if (val.last_use == static_cast<int>(i) && val.buf >= 0) buffers[static_cast<std::size_t>(val.buf)]->users--;
    }
    // A value nobody reads.
    if (values[static_cast<std::size_t>(out)].last_use < 0 && values[static_cast<std::size_t>(out)].buf >= 0)
      buffers[static_cast<std::size_t>(values[static_cast<std::size_t>(out)].buf)]->users--;
  }
  for (const auto& o : outputs_) {
    const int v = ver.at(o);
    const memory::dims d = values[static_cast<std::size_t>(v)].md.dims();
    const bool last = d.size() == 4 && channels_last_.count(o) > 0;
    // Outputs leave as f32, either in plain order or, for four axes when asked for, with channels
    // last. A value that already lies that way is handed out without a copy.
    memory m = in_layout(v, last ? memory::desc(d, dt::f32, tag::acdb) : plain(d));
    // The users are not given back, so the reorder of a later output cannot overwrite this copy.
    temps.clear();  // held to the end
    p->outputs.push_back(m);
    // The shape follows the order in memory: {1, 21, 60, 80} is reported as {1, 60, 80, 21}.
    if (last) p->output_shapes.push_back({static_cast<int>(d[0]), static_cast<int>(d[2]), static_cast<int>(d[3]), static_cast<int>(d[1])});
    else p->output_shapes.emplace_back(d.begin(), d.end());
  }
  // The pool's slots as large as this plan's buffers.
  if (pool_.size() < buffers.size()) pool_.resize(buffers.size());
  // Slots grow and do not shrink; a plan with smaller buffers uses the larger slots as they are.
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    pool_slot& slot = pool_[b];
    if (slot.bytes >= buffers[b]->bytes) continue;
    slot.data.reset();
    void* mem = std::aligned_alloc(64, buffers[b]->bytes);
    if (!mem) throw std::bad_alloc();
    slot.data.reset(mem);
    slot.bytes = buffers[b]->bytes;
    // Tells the plans bound earlier that their addresses may be out of date.
    ++pool_moves_;
  }
  // Stored once it is complete, so a layer that throws leaves no half-made plan behind.
  plans_.emplace_front(std::move(key), std::move(p));
  if (plans_.size() > kept_shapes_) plans_.pop_back();
  return *plans_.front().second;
}

// Points the plan's memory objects at the pool's slots. Must run before the steps, because
// planning for other shapes may have replaced a slot since this plan last ran; when none was
// replaced it returns at once.
void dnnl_graph::bind(plan& p) {
  if (p.bound_once && p.bound_moves == pool_moves_) return;
  for (auto& [m, buf] : p.bound) m.set_data_handle(pool_[static_cast<std::size_t>(buf)].data.get());
  p.bound_moves = pool_moves_;
  p.bound_once = true;
}

const std::vector<cv::Mat>& dnnl_graph::run(const cv::Mat& data) { return run(std::vector<cv::Mat>{data}); }

// Plans without running. It uses the same thread count as run, so a following run with these
// shapes finds the plan ready. The reference goes into the plan and ends with it.
const std::vector<std::vector<int>>& dnnl_graph::output_shapes(const std::vector<std::vector<int>>& input_shapes) {
  return plan_for(input_shapes, omp_get_max_threads()).output_shapes;
}

// Runs the graph on one matrix per input, in the order of inputs_. The results are headers over
// the plan's memory, not copies, so a caller who needs them past the next run has to clone them.
const std::vector<cv::Mat>& dnnl_graph::run(const std::vector<cv::Mat>& data) {
  std::vector<std::vector<int>> shape;
  for (const cv::Mat& m : data) {
    // The plan describes the inputs as dense floats, so a matrix with gaps between its rows would
    // be read wrongly.
    if (m.type() != CV_32F || !m.isContinuous())
      throw std::invalid_argument("dnnl_graph::run: the inputs must be continuous 32-bit floats");
    shape.emplace_back(m.size.p, m.size.p + m.dims);
  }
  // Read before the loop below changes the setting, and used both as part of the plan's key and to
  // restore it.
  const int threads = omp_get_max_threads();
  plan& p = plan_for(shape, threads);
  bind(p);
  last_ = &p;
  // The addresses can differ at each call. The const_cast serves the handle's type; the steps
  // write to pool buffers, not to the inputs.
  for (auto& [m, k] : p.input_views) m.set_data_handle(const_cast<float*>(data[static_cast<std::size_t>(k)].ptr<float>()));
  for (auto& s : p.steps) {
    // Set for every step, since a large step after a small one needs the full count back.
    omp_set_num_threads(s.small ? 1 : threads);
    s.prim.execute(stream_, s.args);
  }
  stream_.wait();
  // The setting outlasts this call, so the caller's count is put back.
  omp_set_num_threads(threads);
  results_.clear();
  for (std::size_t k = 0; k < p.outputs.size(); ++k)
    results_.emplace_back(p.output_shapes[k], CV_32F, p.outputs[k].get_data_handle());
  return results_;
}

}  // namespace odp::onednn
