/*
 * Turns a sequence of layers into oneDNN primitives, memory objects and buffer sizes for one set
 * of input shapes. The constructor numbers the blob versions as values and finds the last reader
 * of each. add_layer then runs a kind's builder, layer by layer in sequence order, since tops are
 * numbered by a running count. Builders take buffers by raising user counts, and add_layer lowers
 * the counts that end with the layer. finish comes last and settles the outputs' layouts. Only
 * sizes are recorded here; the memory objects get their addresses later.
 */
#include "network/onednn/layers/step_builder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace odp::onednn {
namespace {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;


// A dimension of 0 gives 0 values, and no dimensions at all give 1.
memory::dim values_of(const memory::desc& md) {
  memory::dim n = 1;
  for (auto d : md.dims()) n *= d;
  return n;
}

}  // namespace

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

memory::desc plain(const memory::dims& dims, dt type) { return memory::desc(dims, type, plain_tag(dims.size())); }

std::string dims_text(const memory::dims& d) {
  std::string s;
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? " x " : "") + std::to_string(d[i]);
  return s;
}

step_builder::step_builder(const dnnl::engine& engine, dt compute, const std::vector<parsed_layer>& layers,
                           const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const std::vector<std::vector<int>>& shapes, const std::vector<int>& weight_inputs,
                           weights_source weights, shape_instance& instance)
    : engine_(engine), compute_(compute), layers_(layers), weight_inputs_(weight_inputs),
      weights_(std::move(weights)), instance_(instance), reads_(layers.size()) {
  // Values: one per blob version, with the last layer reading each.
  std::unordered_map<std::string, int> ver;
  // Inputs are numbered first, then tops in layer order. With input data and layers data -> a and
  // a -> a, data is 0, the first a is 1 and the second is 2. Bottoms are looked up before tops are
  // renamed, so an in-place layer reads the old version and makes a new one.
  for (std::size_t k = 0; k < inputs.size(); ++k) ver[inputs[k]] = static_cast<int>(k);
  int count = static_cast<int>(inputs.size());
  std::vector<int> last(inputs.size(), -1);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    for (const auto& b : layers[i].bottoms) {
      reads_[i].push_back(ver.at(b));
      last[static_cast<std::size_t>(ver.at(b))] = static_cast<int>(i);
    }
    for (const auto& t : layers[i].tops) {
      ver[t] = count++;
      last.push_back(-1);
    }
  }
  // Replaces the index of the last reader, so the buffer is still held when finish needs it. Only
  // the latest version of the name is kept this way.
  for (const auto& o : outputs) last[static_cast<std::size_t>(ver.at(o))] = LIVE_TO_END;
  values_.resize(static_cast<std::size_t>(count));
  for (std::size_t v = 0; v < values_.size(); ++v) values_[v].last_use = last[v];
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    values_[k].md = plain(memory::dims(shapes[k].begin(), shapes[k].end()));
    // Negative numbers mark the caller's memory: input 0 is -1, input 1 is -2, and over() gets k
    // back as -1 - buf. These have no user count, hence the tests for buf >= 0 below.
    values_[k].buf = -1 - static_cast<int>(k);
    current_[inputs[k]] = static_cast<int>(k);
  }
  next_value_ = static_cast<int>(inputs.size());
}

// Takes the smallest free buffer that is large enough. It comes back with one user added, which
// must be dropped later, through temps_ or at the value's last use.
int step_builder::acquire(const memory::desc& md) {
  auto& buffers = instance_.buffers;
  const std::size_t bytes = std::max<std::size_t>(md.get_size(), 64);
  int best = -1;
  for (std::size_t b = 0; b < buffers.size(); ++b)
    if (buffers[b]->users == 0 && buffers[b]->bytes >= bytes &&
        (best < 0 || buffers[b]->bytes < buffers[static_cast<std::size_t>(best)]->bytes))
      best = static_cast<int>(b);
  // None large enough: the largest free one grows (its slot holds the
  // largest size any value needs of it), else a new one.
  if (best < 0)
    for (std::size_t b = 0; b < buffers.size(); ++b)
      if (buffers[b]->users == 0 && (best < 0 || buffers[b]->bytes > buffers[static_cast<std::size_t>(best)]->bytes))
        best = static_cast<int>(b);
  // Earlier steps over this buffer still fit, since it only gets larger. Sizes round up to a
  // multiple of 64: 100 bytes give 128.
  if (best >= 0 && buffers[static_cast<std::size_t>(best)]->bytes < bytes)
    buffers[static_cast<std::size_t>(best)]->bytes = (bytes + 63) / 64 * 64;
  if (best < 0) {
    auto nb = std::make_unique<buffer>();
    nb->bytes = (bytes + 63) / 64 * 64;
    buffers.push_back(std::move(nb));
    best = static_cast<int>(buffers.size() - 1);
  }
  buffers[static_cast<std::size_t>(best)]->users++;
  return best;
}

memory step_builder::over(const memory::desc& md, int buf) {
  if (buf >= 0) {
    // The null handle keeps oneDNN from allocating. Copies of a dnnl::memory share one underlying
    // object, so an address set later through the list entry also reaches the copies in the steps'
    // arguments.
    memory m(md, engine_, nullptr);
    instance_.bound.emplace_back(m, buf);
    return m;
  }
  // Over the caller's input k, its address set at every run.
  instance_.input_views.emplace_back(memory(md, engine_, nullptr), -1 - buf);
  return instance_.input_views.back().first;
}

int step_builder::reordered(int v, const memory::desc& md) {
  const int b = acquire(md);
  // Keeps the buffer taken until the layer is complete, so no other value of the layer can land in
  // it.
  temps_.push_back(b);
  memory src = over(val(v).md, val(v).buf), dst = over(md, b);
  add(dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
  return b;
}

const memory::desc& step_builder::input_desc(std::size_t k) const { return val((*in_)[k]).md; }

memory step_builder::input(std::size_t k) {
  const value& v = val((*in_)[k]);
  return over(v.md, v.buf);
}

memory step_builder::in_layout(std::size_t k, const memory::desc& md) {
  const int v = (*in_)[k];
  if (val(v).md == md) return over(md, val(v).buf);
  return over(md, reordered(v, md));
}

memory step_builder::scaled(std::size_t k, const memory::desc& md, float scale) {
  const int v = (*in_)[k];
  const int b = acquire(md);
  temps_.push_back(b);
  memory src = over(val(v).md, val(v).buf), dst = over(md, b);
  dnnl::primitive_attr attr;
  // Mask 0 means one scale for the whole tensor.
  attr.set_output_scales(0, {scale});
  add(dnnl::reorder(dnnl::reorder::primitive_desc(src, dst, attr)), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
  return dst;
}

int step_builder::buffer_in_layout(std::size_t k, const memory::desc& md) {
  const int v = (*in_)[k];
  return val(v).md == md ? val(v).buf : reordered(v, md);
}

memory step_builder::make_top(std::size_t top, const memory::desc& md) {
  value& v = val(out_ + static_cast<int>(top));
  v.md = md;
  // The layer's inputs still hold their users while its builder runs, so this is a different
  // buffer from those it reads.
  v.buf = acquire(md);
  return over(md, v.buf);
}

memory step_builder::alias_top(std::size_t top, std::size_t k, const memory::desc& md) {
  value& v = val(out_ + static_cast<int>(top));
  v.md = md;
  v.buf = val((*in_)[k]).buf;
  // The alias is a user of its own, so the buffer stays taken until both the input and this value
  // are done, whichever ends first.
  if (v.buf >= 0) instance_.buffers[static_cast<std::size_t>(v.buf)]->users++;
  return over(md, v.buf);
}

void step_builder::describe_output(const memory::desc& md) {
  // Compares bytes, and concerns the first top only. No step is added; just the description
  // changes.
  if (md.get_size() != val(out_).md.get_size()) throw fail("an output of another size");
  val(out_).md = md;
}

void step_builder::view(std::size_t k, const memory::desc& flat, const memory::desc& md) {
  const int v = (*in_)[k];
  if (val(v).md == flat) {
    alias(k, md);
    return;
  }
  // The reordered copy becomes the value itself.
  const int b = reordered(v, flat);
  // The user counted in reordered() passes from the temporary to the output value. Left in temps_,
  // it would be dropped at the end of this layer, and the buffer could be reused while the output
  // still has readers.
  temps_.pop_back();
  val(out_).md = md;
  val(out_).buf = b;
}

// Input 0 is ruled out, and so is a later bottom that is the same value, so k = 0 gives false. The
// caller's memory is excluded by its negative buf.
bool step_builder::may_overwrite(std::size_t k, const memory::desc& md) const {
  const int v = (*in_)[k];
  const value& x = val(v);
  return x.md == md && x.buf >= 0 && x.last_use == static_cast<int>(index_) && v != (*in_)[0] &&
         instance_.buffers[static_cast<std::size_t>(x.buf)]->users == 1;
}

void step_builder::add(dnnl::primitive prim, std::unordered_map<int, memory> args) {
  instance_.steps.push_back({std::move(prim), std::move(args)});
}

// Reads the current layer and its first input, so it can be used only once add_layer has set them.
std::runtime_error step_builder::fail(const std::string& why) const {
  return std::runtime_error(fmt::format("layer '{}' ({}) cannot run on its input {}: {}", layer_->name,
                                        layer_->type, dims_text(input_dims(0)), why));
}

void step_builder::add_layer(std::size_t i, const std::function<void(step_builder&)>& build, bool threaded) {
  const parsed_layer& l = layers_[i];
  layer_ = &l;
  index_ = i;
  in_ = &reads_[i];
  // Must follow the constructor's numbering, so a skipped or repeated layer would shift the values
  // of all later ones.
  out_ = next_value_;
  next_value_ += static_cast<int>(l.tops.size());
  const std::size_t first_step = instance_.steps.size();
  try {
    build(*this);
  } catch (const dnnl::error& e) {
    throw fail(fmt::format("oneDNN: {}", e.what()));
  }
  // The first top's size decides for all steps of the layer, reorders included. The limit is
  // 131072 values: 1 x 64 x 40 x 40 has 102400 and is small, 1 x 64 x 56 x 56 has 200704 and is
  // not.
  if (!threaded)
    for (std::size_t k = first_step; k < instance_.steps.size(); ++k)
      instance_.steps[k].small = values_of(val(out_).md) < SMALL_STEP_VALUES;
  for (std::size_t t = 0; t < l.tops.size(); ++t) current_[l.tops[t]] = out_ + static_cast<int>(t);
  // Buffers of values read for the last time, and the step's temporaries.
  auto& buffers = instance_.buffers;
  for (int b : temps_) buffers[static_cast<std::size_t>(b)]->users--;
  temps_.clear();
  // A layer may name the same value twice, yet the value holds one user; without this list it
  // would be released twice.
  std::vector<int> seen;
  for (int v : *in_) {
    if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
    seen.push_back(v);
    const value& x = val(v);
    if (x.last_use == static_cast<int>(i) && x.buf >= 0) buffers[static_cast<std::size_t>(x.buf)]->users--;
  }
  // Values nobody reads.
  for (std::size_t t = 0; t < l.tops.size(); ++t) {
    const value& x = val(out_ + static_cast<int>(t));
    // Outputs carry LIVE_TO_END, which matches neither this test nor the one above, so their
    // buffers stay taken.
    if (x.last_use < 0 && x.buf >= 0) buffers[static_cast<std::size_t>(x.buf)]->users--;
  }
}

void step_builder::finish(const std::vector<std::string>& outputs, const std::vector<bool>& channels_last) {
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const int v = current_.at(outputs[k]);
    const memory::dims d = val(v).md.dims();
    const bool last = d.size() == 4 && channels_last[k];
    const memory::desc md = last ? memory::desc(d, dt::f32, tag::acdb) : plain(d);
    // Both layouts are f32, so a value of another type is reordered too. A value that already
    // matches is used where it lies, even in the caller's input.
    memory m = val(v).md == md ? over(md, val(v).buf) : over(md, reordered(v, md));
    // The users are not lowered, so the reorder of a later output cannot take this buffer.
    temps_.clear();  // held to the end
    instance_.outputs.push_back(m);
    // The dims stay in N, C, H, W order whatever the layout, so the reported shape is permuted: 1
    // x 3 x 20 x 30 becomes 1, 20, 30, 3.
    if (last)
      instance_.output_shapes.push_back(
          {static_cast<int>(d[0]), static_cast<int>(d[2]), static_cast<int>(d[3]), static_cast<int>(d[1])});
    else
      instance_.output_shapes.emplace_back(d.begin(), d.end());
  }
}

}  // namespace odp::onednn
