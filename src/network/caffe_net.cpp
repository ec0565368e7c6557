#include "network/caffe_net.h"

#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "common/input_file.h"
#include "common/signals_held.h"
#include "network/files/missing_blob.h"
#include "network/files/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "network/opencv_lrn_k.h"
#include "network/regions/proposal_layer.h"
#include "network/files/weights_blobs.h"
#include "network/files/weights_file.h"
#include "network/files/weights_fit.h"
#include "network/files/weights_stream.h"
#include "network/image_run_error.h"
#include <od_pred/log.h>

namespace odp::caffe {
namespace {

// ------------------------------------------------------------------ mode

struct mode_state {
  mode m = mode::cpu;
  int device = 0;
  unsigned generation = 1;  // bumped on every change; nets compare it
};

// Detectors on several threads select the mode and run their nets at the
// same time; every access to the mode goes through this lock.
std::mutex& mode_mutex() {
  static std::mutex m;
  return m;
}

mode_state& state() {
  static mode_state s;
  return s;
}

mode_state mode_snapshot() {
  std::lock_guard<std::mutex> lock(mode_mutex());
  return state();
}

bool have_cuda_backend() {
  try {
    return !cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty() &&
           cv::cuda::getCudaEnabledDeviceCount() > 0;
  } catch (const cv::Exception&) {
    return false;
  }
}

// OpenCL devices of the graphics-card type, over all platforms in order.
std::vector<cv::ocl::Device> opencl_graphics_devices() {
  std::vector<cv::ocl::Device> out;
  try {
    if (!cv::ocl::haveOpenCL()) return out;
    std::vector<cv::ocl::PlatformInfo> platforms;
    cv::ocl::getPlatfomsInfo(platforms);
    for (const auto& p : platforms) {
      for (int i = 0; i < p.deviceNumber(); ++i) {
        cv::ocl::Device d;
        p.getDevice(d, i);
        // OpenCV runs an OpenCL target on the processor without a word
        // when the device is not a graphics card, so only those count.
        if (d.type() & cv::ocl::Device::TYPE_GPU) out.push_back(d);
      }
    }
  } catch (const cv::Exception&) {
    out.clear();
  }
  return out;
}

// The detector selects the mode before every image; nets reconfigure only
// when the selection really changes.
void change_mode(mode m, int device) {
  std::lock_guard<std::mutex> lock(mode_mutex());
  mode_state& s = state();
  if (s.m == m && s.device == device) return;
  s.m = m;
  s.device = device;
  ++s.generation;
}

[[noreturn]] void no_such_card(int id) {
  const std::size_t opencl = opencl_graphics_devices().size();
  throw std::runtime_error(fmt::format(
      "graphics card {} is not available (OpenCV here has {} and {} OpenCL graphics device{}); "
      "use --force_cpu 1 to run on the processor",
      id,
      have_cuda_backend()
          ? fmt::format("a CUDA back end with {} device(s)", cv::cuda::getCudaEnabledDeviceCount())
          : std::string("no CUDA back end"),
      opencl, opencl == 1 ? "" : "s"));
}

// ------------------------------------------------------------------ files

// The names of the network files: a missing or empty one is an error of its
// own; the rest (a regular file within the limit) is open_input_file's.
void check_named(const std::string& path, const char* what) {
  struct stat st {};
  if (path.empty()) throw std::runtime_error(fmt::format("no {} given", what));
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    throw std::runtime_error(fmt::format("{} '{}' does not exist", what, path));
}

// A file mapped read-only into memory for one look through it; the mapping
// (and the pages it brought in) goes when the object does.
class mapped_file {
 public:
  mapped_file(const std::string& path, const char* what, std::uint64_t max_bytes,
              const char* limit_variable) {
    check_named(path, what);
    const opened_input_file file = open_input_file(path, what, max_bytes, limit_variable);
    size_ = static_cast<std::size_t>(file.size());
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
      if (p == MAP_FAILED)
        throw std::runtime_error(
            fmt::format("{} '{}' cannot be read: {}", what, path, std::strerror(errno)));
      ::madvise(p, size_, MADV_SEQUENTIAL);
      data_ = static_cast<const char*>(p);
    }
  }
  ~mapped_file() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A layer output as rows: R x (values per row).
cv::Mat as_rows(const cv::Mat& m) {
  if (m.dims <= 2) return m;
  return m.reshape(1, m.size[0]);
}

}  // namespace

void set_mode_cpu() { change_mode(mode::cpu, mode_snapshot().device); }

void set_mode_gpu() { change_mode(mode::gpu, mode_snapshot().device); }

void set_device(int id) {
  if (id < 0 || id >= graphics_card_count()) no_such_card(id);
  change_mode(mode_snapshot().m, id);
}

mode current_mode() { return mode_snapshot().m; }
int current_device() { return mode_snapshot().device; }

int graphics_card_count() {
  if (have_cuda_backend()) return cv::cuda::getCudaEnabledDeviceCount();
  return static_cast<int>(opencl_graphics_devices().size());
}

// ------------------------------------------------------------------ Net

namespace {

std::vector<int> as_dims(const std::vector<std::int64_t>& shape) {
  return std::vector<int>(shape.begin(), shape.end());
}

// "layer 'x' (Type)" for the first layer of `net` whose shapes cannot be
// worked out for these inputs (or come out empty), or nothing; `def` gives
// the layers' types.
std::string failing_layer(cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& inputs,
                          const net_decl& def) {
  const std::vector<cv::String> names = net.getLayerNames();
  for (const auto& name : names) {
    const int id = net.getLayerId(name);
    std::vector<cv::dnn::MatShape> in, out;
    try {
      net.getLayerShapes(inputs, id, in, out);
      bool empty = false;
      for (const auto& s : out) empty = empty || cv::dnn::total(s) == 0;
      if (!empty) continue;
    } catch (const cv::Exception&) {
    }
    for (const auto& l : def.layers)
      if (l.name == name) return fmt::format("layer '{}' ({})", name, l.type);
    return fmt::format("layer '{}'", name);
  }
  return {};
}

// OpenCV's message on one line: each line break with the '>' that opens
// the next line and the spaces around it become one space.
std::string one_line(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      out += text[i++];
      continue;
    }
    while (i < text.size() && (text[i] == '\n' || text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '>') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && i < text.size()) out += ' ';
  }
  const std::size_t first = out.find_first_not_of(" >");
  return first == std::string::npos ? std::string() : out.substr(first);
}

// The reason of a failed pass: the layer found failing, if any, and
// OpenCV's message.
std::string reason_of(const std::string& layer, const cv::Exception& e) {
  const std::string opencv = one_line(e.err);
  return layer.empty() ? opencv : fmt::format("{} gives no output for it ({})", layer, opencv);
}

std::string shape_text(const cv::dnn::MatShape& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? " x " : "") + std::to_string(s[i]);
  return out;
}

}  // namespace

int heads_rows(int real, int threads) { return std::max(real, std::max(threads, 1) / 2 + 1); }

namespace {

// A folder of its own below the system's temporary folder, removed with
// everything in it when the object goes.
class private_folder {
 public:
  private_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "od_pred_net_XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error(fmt::format("cannot make a temporary folder for the network's parts: {}",
                                           std::strerror(errno)));
    path_ = pattern;
  }
  ~private_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  private_folder(const private_folder&) = delete;
  private_folder& operator=(const private_folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

cv::dnn::Net prepared(cv::dnn::Net net) {
  if (net.empty()) CV_Error(cv::Error::StsError, "OpenCV made an empty network of it");
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

// One network from a definition text and the layer entries of the mapped
// weights file that it names, streamed to OpenCV (weights_stream): OpenCV
// parses those entries only, and no copy of them is held beside the values
// it keeps. The text goes to a file in `folder` for the call. `only`, when
// given, names the layers whose entries go (else every layer the text has).
cv::dnn::Net load_dnn(const std::string& definition, const std::string& caffemodel,
                      std::string_view weights, const std::vector<weights_layer>& layers,
                      const private_folder& folder, const std::string& name,
                      const std::set<std::string>* only = nullptr) {
  const std::string path = (folder.path() / name).string();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << definition;
    if (!f.flush())
      throw std::runtime_error(fmt::format("cannot write the network part '{}'", path));
  }
  std::set<std::string> names;
  if (only) names = *only;
  else
    for (const auto& l : scan_net_definition(definition, name).layers) names.insert(l.name);
  const weights_stream stream(weights, spans_of(layers, names));
  return prepared(cv::dnn::readNetFromCaffe(path, stream.path().value_or(caffemodel)));
}

}  // namespace

// The classic two-stage layout: inputs `data` and `im_info` (as the
// detector feeds them), the proposal step's Python layer, and the layers
// making rois, cls_prob and bbox_pred.
void Net::check_layout(const net_decl& def) {
  for (const char* input : {"data", "im_info"})
    if (std::find(def.inputs.begin(), def.inputs.end(), input) == def.inputs.end())
      throw std::runtime_error(fmt::format(
          "network definition file '{}' declares no input '{}' (needs 'data' and 'im_info')",
          prototxt_, input));
  info_shape_ = {1, 3};
  inputs_ = def.inputs;
  def_ = def;
  for (std::size_t i = 0; i < def.inputs.size(); ++i) {
    const std::string& in = def.inputs[i];
    const std::vector<int> declared = as_dims(def.input_shapes[i]);
    if (in == "im_info") {
      if (!declared.empty()) {
        if (cv::dnn::total(declared) != 3 || declared[0] != 1)
          throw std::runtime_error(fmt::format(
              "network definition file '{}' declares input 'im_info' as {}; it holds height, width "
              "and scale (1 x 3, or 1 x 3 x 1 x 1)",
              prototxt_, shape_text(declared)));
        info_shape_ = declared;
      }
    } else if (in == "data") {
      if (!declared.empty() && declared.size() != 4)
        throw std::runtime_error(fmt::format(
            "network definition file '{}' declares input 'data' as {}; the detector feeds 1 x 3 x H x W",
            prototxt_, shape_text(declared)));
    } else {
      throw std::runtime_error(fmt::format(
          "network definition file '{}' declares the input '{}', which the detector does not feed "
          "(it feeds 'data' and 'im_info')",
          prototxt_, in));
    }
  }
  for (const auto& l : def.layers) {
    if (l.type != "Python") continue;
    if (l.python_module != PROPOSAL_MODULE || l.python_layer != PROPOSAL_CLASS)
      throw std::runtime_error(fmt::format(
          "network definition file '{}': layer '{}' is a Python layer of module '{}' and class "
          "'{}'; only module '{}' class '{}' (the region proposal step) is provided",
          prototxt_, l.name, l.python_module, l.python_layer, PROPOSAL_MODULE, PROPOSAL_CLASS));
    try {
      parse_proposal_param_str(l.python_param_str, l.name);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(fmt::format("network definition file '{}': {}", prototxt_, e.what()));
    }
  }
  check_bottoms_written(def, prototxt_);
  std::string* names[] = {&rois_layer_, &cls_prob_layer_, &bbox_pred_layer_};
  const char* blobs[] = {"rois", "cls_prob", "bbox_pred"};
  for (int i = 0; i < 3; ++i) {
    const layer_decl* producer = def.producer(blobs[i]);
    if (!producer)
      throw std::runtime_error(fmt::format(
          "network definition file '{}' has no layer producing '{}' (a detection network needs "
          "'rois', 'cls_prob' and 'bbox_pred')",
          prototxt_, blobs[i]));
    *names[i] = producer->name;
    if (i == 0 && producer->type != "Python" && producer->type != "Proposal")
      throw std::runtime_error(fmt::format(
          "network definition file '{}': 'rois' comes from layer '{}' of type '{}', expected the "
          "proposal step (type 'Python' of module '{}', or type 'Proposal')",
          prototxt_, producer->name, producer->type, PROPOSAL_MODULE));
  }
}

Net::Net(const std::string& prototxt, const std::string& caffemodel, phase p,
         network_backend backend, network_precision precision, const network_file_limits& limits)
    : prototxt_(prototxt), caffemodel_(caffemodel) {
  // The weights' reorders run the processor back end's kernels, and the
  // threads they start keep the signals blocked.
  const signals_held held;
  if (p != TEST)
    throw std::invalid_argument("caffe::Net: only the TEST phase (inference) is supported");

  // The definition: readable, well-formed text, the classic layout.
  check_named(prototxt, "network definition file");
  const std::string def_text =
      read_input_file(prototxt, "network definition file", limits.max_definition_bytes,
                      max_definition_bytes_variable);
  const net_decl def = scan_net_definition(def_text, prototxt);
  if (def.layers.empty())
    throw std::runtime_error(fmt::format("network definition file '{}' declares no layers", prototxt));
  check_layout(def);
  const cv::dnn::MatShape data_shape{1, 3, 128, 128};

  // The weights: structurally sound and fitting every weighted layer. The
  // file stays mapped while OpenCV builds the networks from its layer
  // entries, each part from its own (load_dnn).
  const mapped_file weights(caffemodel, "weights file", limits.max_weights_bytes,
                            max_weights_bytes_variable);
  const std::vector<weights_layer> weight_layers = weights_layers(weights.bytes(), caffemodel);
  {
    std::map<std::string, std::vector<blob_shape>> held;
    for (const auto& l : weight_layers) held[l.name].insert(held[l.name].end(), l.blobs.begin(), l.blobs.end());
    check_weights_fit(def, held, prototxt, caffemodel);
  }

  register_proposal_layer();
  heads_cut_result split = cut_heads(def, def_text, rois_layer_);
  if (load_from_file(def, def_text, weights.bytes(), weight_layers, split, backend, precision)) {
    applied_generation_ = 0;  // the mode is applied at the next forward pass
    return;
  }
  const auto cannot_load = [&](const cv::Exception& e) {
    return std::runtime_error(
        fmt::format("cannot load network '{}' with weights '{}': {}", prototxt, caffemodel, e.err));
  };
  const auto load_whole = [&] {
    try {
      trunk_ = prepared(cv::dnn::readNetFromCaffe(prototxt, caffemodel));
    } catch (const cv::Exception& e) {
      throw cannot_load(e);
    }
  };
  if (!split.cut) {
    load_whole();
  } else {
    const private_folder parts;
    try {
      trunk_ = load_dnn(split.cut->trunk_definition, caffemodel, weights.bytes(), weight_layers,
                        parts, "trunk.prototxt");
    } catch (const cv::Exception& e) {
      throw cannot_load(e);
    }
    try {
      heads_net_ = load_dnn(split.cut->heads_definition, caffemodel, weights.bytes(), weight_layers,
                            parts, "heads.prototxt");
      heads_ = std::move(split.cut);
    } catch (const cv::Exception& e) {
      // The whole network then, as OpenCV reads it.
      split.reason = fmt::format("the heads do not load as a network of their own: {}", e.err);
      trunk_ = cv::dnn::Net();
      load_whole();
    }
  }
  set_lrn_k(def, {&trunk_, &heads_net_});
  if (heads_)
    for (const auto& in : heads_->inputs)
      if (!in.layer.empty() && std::find(trunk_layers_.begin(), trunk_layers_.end(), in.layer) ==
                                   trunk_layers_.end())
        trunk_layers_.push_back(in.layer);

  set_up(def, data_shape, split.reason);
  choose_backend(def, backend, precision);
  applied_generation_ = 0;  // the mode is applied at the next forward pass
}

bool Net::load_from_file(const net_decl& def, const std::string& def_text, std::string_view bytes,
                         const std::vector<weights_layer>& entries, const heads_cut_result& split,
                         network_backend backend, network_precision precision) {
  if (backend == network_backend::opencv) return false;
  // The one entry of each layer whose weights oneDNN reads itself; two
  // entries of one name, or values in another form, are read as OpenCV reads them.
  std::map<std::string, const weights_layer*> own;
  for (const auto& l : def.layers)
    if (onednn::weights_from_file(l.type)) own.emplace(l.name, nullptr);
  for (const auto& e : entries) {
    const auto it = own.find(e.name);
    if (it == own.end()) continue;
    if (it->second || !blobs_in_float_data(bytes, e, caffemodel_)) return false;
    it->second = &e;
  }
  std::set<std::string> rest;
  for (const auto& l : def.layers)
    if (!own.count(l.name)) rest.insert(l.name);
  cv::dnn::Net net;
  try {
    const private_folder parts;
    net = load_dnn(def_text, caffemodel_, bytes, entries, parts, "net.prototxt", &rest);
  } catch (const cv::Exception&) {
    return false;
  }
  set_lrn_k(def, {&net});
  const onednn::file_blobs from_file = [&](const layer_decl& l) {
    const weights_layer* e = own.at(l.name);
    if (!e)
      throw weights_read_error(fmt::format("weights file '{}' holds no weights for layer '{}' ({})", caffemodel_,
                                           l.name, l.type));
    return read_blobs(bytes, *e, caffemodel_, pages_read::let_go);
  };
  std::unique_ptr<onednn::dnnl_net> made;
  int cls_columns = 0, bbox_columns = 0;
  try {
    auto result = onednn::dnnl_net::make(def, net, net, rois_layer_, precision, &from_file);
    if (std::holds_alternative<onednn::unsupported_layer>(result)) return false;
    made = std::move(std::get<std::unique_ptr<onednn::dnnl_net>>(result));
    // A trial pass, then one region (the whole trial image) through the heads.
    const int side = 128;
    const float info[3] = {side, side, 1.0f};
    made->forward(cv::Mat(cv::dnn::MatShape{1, 3, side, side}, CV_32F, cv::Scalar(0)), info, cv::getNumThreads());
    const onednn::detection_rows one = made->run_heads((cv::Mat_<float>(1, 5) << 0, 0, 0, side - 1, side - 1));
    if (one.cls_prob.rows != 1 || one.bbox_pred.rows != 1) return false;
    cls_columns = one.cls_prob.cols;
    bbox_columns = one.bbox_pred.cols;
  } catch (const weights_read_error&) {
    throw;
  } catch (const std::exception&) {
    // What went wrong is said as the network loaded OpenCV's way finds it.
    return false;
  }
  trunk_ = std::move(net);
  heads_ = split.cut;
  if (heads_)
    for (const auto& in : heads_->inputs)
      if (!in.layer.empty() && std::find(trunk_layers_.begin(), trunk_layers_.end(), in.layer) == trunk_layers_.end())
        trunk_layers_.push_back(in.layer);
  onednn_ = std::move(made);
  precision_ = precision;
  opencv_partial_ = true;
  set_output_widths(cls_columns, bbox_columns);
  // As the network loaded OpenCV's way says it: a graphics-card pass runs
  // on such a copy.
  log_set_up(split.reason);
  log_onednn_choice(precision);
  return true;
}

// OpenCV creates the layers and works out every blob's shape when it
// first sets up a network: a layer it cannot build or shapes that do not
// fit fail here, and the outputs' widths come from it.
void Net::set_up(const net_decl& def, const cv::dnn::MatShape& data_shape, const std::string& whole_reason) {
  // OpenCV creates the layers and works out every blob's shape when it
  // first sets up a network: a layer it cannot build or shapes that do not
  // fit fail there. A pass on a small input up to the proposal step sets the
  // trunk up; the heads are set up by a pass on one region (a cut network)
  // or by working out their shapes (the whole network).
  const float info[3] = {128, 128, 1.0f};
  std::vector<cv::dnn::MatShape> cls_shapes, bbox_shapes;
  const auto cannot_run = [&](cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& inputs,
                              const cv::Exception& e) {
    const std::string layer = failing_layer(net, inputs, def);
    return std::runtime_error(fmt::format("network '{}' with weights '{}' cannot run: {}", prototxt_,
                                          caffemodel_, reason_of(layer, e)));
  };
  // The network's inputs in the order the definition declares them.
  std::vector<cv::dnn::MatShape> input_shapes;
  for (const auto& in : def.inputs) input_shapes.push_back(in == "im_info" ? info_shape_ : data_shape);
  try {
    trunk_.setInput(cv::Mat(data_shape, CV_32F, cv::Scalar(0)), "data");
    trunk_.setInput(info_blob(info), "im_info");
    std::vector<cv::String> outs{rois_layer_};
    outs.insert(outs.end(), trunk_layers_.begin(), trunk_layers_.end());
    std::vector<std::vector<cv::Mat>> trunk_outs;
    trunk_.forward(trunk_outs, outs);
    if (!dynamic_cast<const proposal_layer*>(trunk_.getLayer(rois_layer_).get()))
      throw std::runtime_error(fmt::format("network '{}': layer '{}' is not the proposal step",
                                           prototxt_, rois_layer_));
    if (!heads_) {
      std::vector<cv::dnn::MatShape> unused;
      trunk_.getLayerShapes(input_shapes, trunk_.getLayerId(cls_prob_layer_), unused, cls_shapes);
      trunk_.getLayerShapes(input_shapes, trunk_.getLayerId(bbox_pred_layer_), unused, bbox_shapes);
    }
    if (heads_) {
      // One region (the whole trial image) through the heads.
      const cv::Mat rois = (cv::Mat_<float>(1, 5) << 0, 0, 0, 127, 127);
      cv::Mat cls, bbox;
      run_heads(rois, 1, trunk_outs, info_blob(info), cls, bbox);
      cls_shapes = {cv::dnn::shape(cls)};
      bbox_shapes = {cv::dnn::shape(bbox)};
    }
  } catch (const image_run_error& e) {
    throw std::runtime_error(fmt::format("network '{}' with weights '{}' cannot run: {}", prototxt_,
                                         caffemodel_, e.what()));
  } catch (const cv::Exception& e) {
    throw cannot_run(trunk_, input_shapes, e);
  }
  // Values per region of a layer's first output (rows are regions).
  const auto per_region = [&](const std::vector<cv::dnn::MatShape>& shapes, const std::string& what) {
    if (shapes.empty() || shapes[0].empty() || shapes[0][0] < 1)
      throw std::runtime_error(
          fmt::format("network '{}': {} has no output rows", prototxt_, what));
    return static_cast<int>(cv::dnn::total(shapes[0]) / static_cast<std::size_t>(shapes[0][0]));
  };
  set_output_widths(per_region(cls_shapes, "cls_prob"), per_region(bbox_shapes, "bbox_pred"));

  log_set_up(whole_reason);
}

void Net::log_set_up(const std::string& whole_reason) {
  if (log::enabled(log::level::debug)) {
    const proposal_layer& step = proposal_step();
    log::debug("network '{}': proposal layer '{}': {}", prototxt_, rois_layer_, describe(step.params()));
    if (heads_)
      log::debug("network '{}': the heads ({} layers, from '{}' to '{}') run as a network of their "
                 "own after the proposal step: on the real proposals on the processor, on all {} "
                 "padded rows on a graphics card",
                 prototxt_, heads_->layers.size(), heads_->layers.front(), heads_->layers.back(),
                 step.params().post_nms_top_n);
    else
      log::debug("network '{}': the whole network runs in one pass, the heads on all {} padded "
                 "rows: {}",
                 prototxt_, step.params().post_nms_top_n, whole_reason);
  }
}

void Net::set_output_widths(int cls_columns, int bbox_columns) {
  num_classes_ = cls_columns;
  bbox_columns_ = bbox_columns;
  if (bbox_columns_ != 4 * num_classes_ && bbox_columns_ != 8 && bbox_columns_ != 4)
    throw std::runtime_error(fmt::format(
        "network '{}': bbox_pred has {} columns per region, expected 4 x K = {} for the K = {} "
        "columns of cls_prob (a box per class), 8 (background and one box for every class) or 4 "
        "(one box for every class)",
        prototxt_, bbox_columns_, 4 * num_classes_, num_classes_));
}

Net::~Net() = default;

// oneDNN where it can run every layer (tried on a small input, as OpenCV
// was), else OpenCV; said once at info. bf16 and int8 run on oneDNN or not
// at all.
void Net::choose_backend(const net_decl& def, network_backend backend, network_precision precision) {
  const bool reduced = precision != network_precision::fp32;
  const std::string name = network_precision_name(precision);
  precision_ = precision;
  if (backend == network_backend::opencv) {
    if (reduced)
      throw std::runtime_error(fmt::format(
          "--precision {0}: network '{1}' runs on OpenCV (--backend opencv), and {0} runs on the "
          "oneDNN back end only",
          name, prototxt_));
    log::info("network runs on OpenCV: the OpenCV back end was asked for");
    return;
  }
  std::string why;
  try {
    // A cut network's heads are OpenCV's second network.
    auto made = onednn::dnnl_net::make(def, trunk_, heads_ ? heads_net_ : trunk_, rois_layer_, precision);
    if (auto* u = std::get_if<onednn::unsupported_layer>(&made)) {
      why = fmt::format("layer '{}' of type '{}' is not supported by the oneDNN back end", u->name, u->type);
      const std::string reason = u->why == onednn::refusal::unknown_type ? refusal_text(u->why) : u->detail;
      log::debug("oneDNN back end: layer '{}' ({}): {}", u->name, u->type, reason);
      if (backend == network_backend::onednn || reduced)
        throw std::runtime_error(fmt::format(
            "network '{}' cannot run on oneDNN: {} ({}){}", prototxt_, why, reason,
            reduced ? fmt::format(", and {} runs on the oneDNN back end only", name) : std::string()));
    } else {
      onednn_ = std::move(std::get<std::unique_ptr<onednn::dnnl_net>>(made));
      const int side = 128;
      const float info[3] = {side, side, 1.0f};
      onednn_->forward(cv::Mat(cv::dnn::MatShape{1, 3, side, side}, CV_32F, cv::Scalar(0)), info,
                       cv::getNumThreads());
    }
  } catch (const std::exception& e) {
    onednn_.reset();
    if (reduced) throw std::runtime_error(fmt::format("--precision {}: {}", name, e.what()));
    if (backend == network_backend::onednn) throw;
    why = fmt::format("the oneDNN back end cannot run it: {}", e.what());
  }
  if (onednn_) {
    log_onednn_choice(precision);
  } else {
    log::info("network runs on OpenCV: {}", why);
  }
}

void Net::log_onednn_choice(network_precision precision) const {
  log::info("network runs on oneDNN");
  {
    if (precision == network_precision::bf16)
      log::info("network precision bf16: convolutions and inner products on bfloat16 weights and "
                "inputs, accumulating in fp32");
    if (precision == network_precision::int8)
      log::info("network precision int8: {} blobs to quantise by; the network runs in fp32 until it "
                "is given their ranges",
                onednn_->int8_inputs().size());
  }
}

void Net::use_int8(const int8_ranges& ranges) {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  if (precision_ != network_precision::int8 || !onednn_)
    throw std::runtime_error(fmt::format("network '{}': int8 ranges given, but the network does not run in int8 "
                                         "(--precision {})",
                                         prototxt_, network_precision_name(precision_)));
  const signals_held held;
  try {
    onednn_->use_int8(ranges);
    // A trial pass, so that anything the int8 layers cannot run fails here.
    const int side = 128;
    const float info[3] = {side, side, 1.0f};
    onednn_->forward(cv::Mat(cv::dnn::MatShape{1, 3, side, side}, CV_32F, cv::Scalar(0)), info, cv::getNumThreads());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("network '{}': {}", prototxt_, e.what()));
  } catch (const dnnl::error& e) {
    throw std::runtime_error(fmt::format("network '{}' cannot run in int8: oneDNN: {}", prototxt_, e.what()));
  }
  log::info("network precision int8: convolutions and inner products on s8 weights and u8 or s8 inputs, "
            "accumulating in s32");
}

std::vector<std::string> Net::int8_inputs() const {
  return onednn_ ? onednn_->int8_inputs() : std::vector<std::string>{};
}

net_outputs Net::forward_observed(const cv::Mat& data, const float im_info[3],
                                  const std::function<void(const std::string& blob, const cv::Mat& values)>& seen) {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  if (precision_ != network_precision::int8 || !onednn_)
    throw std::logic_error("Net::forward_observed: the network does not run in int8");
  check_processor_mode();
  apply_mode();
  const net_outputs out = run_on_onednn(data, im_info, &seen);
  return {out.rois.clone(), out.cls_prob.clone(), out.bbox_pred.clone()};
}

void Net::check_processor_mode() const {
  if (precision_ == network_precision::fp32 || current_mode() == mode::cpu) return;
  throw std::runtime_error(fmt::format(
      "--precision {0}: network '{1}' is asked to run in a graphics-card mode, which runs it on "
      "OpenCV; {0} runs on the processor only (--force_cpu 1)",
      network_precision_name(precision_), prototxt_));
}

// A failure on one input's shape (a layer the input is too small for)
// fails that image only.
net_outputs Net::run_on_onednn(const cv::Mat& data, const float im_info[3],
                               const std::function<void(const std::string&, const cv::Mat&)>* seen) {
  const signals_held held;
  const cv::Mat blob = data.isContinuous() ? data : data.clone();
  onednn::detection_rows r;
  try {
    r = seen ? onednn_->forward_observed(blob, im_info, cv::getNumThreads(), *seen)
             : onednn_->forward(blob, im_info, cv::getNumThreads());
  } catch (const std::runtime_error& e) {
    throw image_run_error(fmt::format("network '{}' cannot run on a {} x {} input: {}", prototxt_,
                                      blob.dims == 4 ? blob.size[3] : 0, blob.dims == 4 ? blob.size[2] : 0,
                                      e.what()));
  }
  if (r.rois.cols != 5 || r.cls_prob.rows != r.rois.rows || r.bbox_pred.rows != r.rois.rows ||
      r.cls_prob.cols != num_classes_ || r.bbox_pred.cols != bbox_columns_)
    throw std::runtime_error(fmt::format(
        "network '{}': for {} proposals the heads gave cls_prob {} x {} and bbox_pred {} x {}",
        prototxt_, r.rois.rows, r.cls_prob.rows, r.cls_prob.cols, r.bbox_pred.rows, r.bbox_pred.cols));
  return {r.rois, r.cls_prob, r.bbox_pred};
}

bool Net::heads_on_real_rows() const { return heads_.has_value() && on_processor_; }

cv::Mat Net::info_blob(const float im_info[3]) const {
  cv::Mat m(info_shape_, CV_32F);
  std::copy(im_info, im_info + 3, m.ptr<float>());
  return m;
}

const proposal_layer& Net::proposal_step() {
  const auto* proposals = dynamic_cast<const proposal_layer*>(trunk_.getLayer(rois_layer_).get());
  if (!proposals)
    throw std::runtime_error(fmt::format("network '{}': layer '{}' is not the proposal step",
                                         prototxt_, rois_layer_));
  return *proposals;
}

net_outputs Net::run(const cv::Mat& data, const float im_info[3]) {
  if (onednn_ && on_processor_) return run_on_onednn(data, im_info);
  return heads_ ? run_cut(data, im_info) : run_whole(data, im_info);
}

net_outputs Net::run_whole(const cv::Mat& data, const float im_info[3]) {
  trunk_.setInput(data, "data");
  trunk_.setInput(info_blob(im_info), "im_info");
  std::vector<cv::Mat> outs;
  trunk_.forward(outs, std::vector<cv::String>{rois_layer_, cls_prob_layer_, bbox_pred_layer_});
  const cv::Mat rois = as_rows(outs[0]), cls = as_rows(outs[1]), bbox = as_rows(outs[2]);
  if (rois.cols != 5 || cls.rows != rois.rows || bbox.rows != rois.rows)
    throw std::runtime_error(fmt::format(
        "network '{}': rois ({} x {}), cls_prob ({} rows) and bbox_pred ({} rows) do not match",
        prototxt_, rois.rows, rois.cols, cls.rows, bbox.rows));
  const int real = std::min(proposal_step().real_rows(), rois.rows);
  return {rois.rowRange(0, real), cls.rowRange(0, real), bbox.rowRange(0, real)};
}

// The trunk runs up to the proposal step (OpenCV runs the layers before
// the last output asked for), then the heads on the real rows alone (on
// the processor) or on every padded row (on a graphics card, whose back
// ends keep shapes fixed).
net_outputs Net::run_cut(const cv::Mat& data, const float im_info[3]) {
  const cv::Mat info = info_blob(im_info);
  trunk_.setInput(data, "data");
  trunk_.setInput(info, "im_info");
  std::vector<cv::String> names{rois_layer_};
  names.insert(names.end(), trunk_layers_.begin(), trunk_layers_.end());
  std::vector<std::vector<cv::Mat>> outs;
  trunk_.forward(outs, names);
  const cv::Mat rois = as_rows(outs[0].at(0));
  if (rois.cols != 5)
    throw std::runtime_error(fmt::format("network '{}': rois has {} columns, expected 5", prototxt_,
                                         rois.cols));
  const int real = std::min(proposal_step().real_rows(), rois.rows);
  if (real == 0)
    return {rois.rowRange(0, 0), cv::Mat(0, num_classes_, CV_32F), cv::Mat(0, bbox_columns_, CV_32F)};
  cv::Mat cls, bbox;
  run_heads(rois, on_processor_ ? std::min(rois.rows, heads_rows(real, cv::getNumThreads())) : rois.rows,
            outs, info, cls, bbox);
  if (cls.rows < real || bbox.rows < real || cls.cols != num_classes_ || bbox.cols != bbox_columns_)
    throw std::runtime_error(fmt::format(
        "network '{}': for {} proposals the heads gave cls_prob {} x {} and bbox_pred {} x {}",
        prototxt_, real, cls.rows, cls.cols, bbox.rows, bbox.cols));
  return {rois.rowRange(0, real), cls.rowRange(0, real), bbox.rowRange(0, real)};
}

void Net::run_heads(const cv::Mat& rois, int rows, const std::vector<std::vector<cv::Mat>>& trunk_outs,
                    const cv::Mat& info, cv::Mat& cls, cv::Mat& bbox) {
  // A trunk output the heads read; the proposal step's own outputs keep
  // only the rows the heads run on.
  const auto input_of = [&](const heads_cut::input& in) {
    const std::size_t k = 1 + static_cast<std::size_t>(
                                  std::find(trunk_layers_.begin(), trunk_layers_.end(), in.layer) -
                                  trunk_layers_.begin());
    const cv::Mat& m = trunk_outs.at(k).at(static_cast<std::size_t>(in.output));
    return in.layer == rois_layer_ && m.dims >= 1 && m.size[0] >= rows ? m.rowRange(0, rows) : m;
  };
  for (const auto& in : heads_->inputs) {
    if (in.layer.empty())
      heads_net_.setInput(info, in.blob);  // im_info: the only other input the network has
    else if (in.layer == rois_layer_ && in.output == 0)
      heads_net_.setInput(rois.rowRange(0, rows), in.blob);
    else
      heads_net_.setInput(input_of(in), in.blob);
  }
  std::vector<cv::Mat> outs;
  try {
    heads_net_.forward(outs, std::vector<cv::String>{heads_->cls_prob_layer, heads_->bbox_pred_layer});
  } catch (const cv::Exception& e) {
    std::vector<cv::dnn::MatShape> shapes;
    for (const auto& in : heads_->inputs) {
      cv::Mat v;
      if (in.layer.empty()) v = info;
      else if (in.layer == rois_layer_ && in.output == 0) v = rois.rowRange(0, rows);
      else v = input_of(in);
      shapes.push_back(cv::dnn::shape(v));
    }
    const std::string layer = failing_layer(heads_net_, shapes, def_);
    throw image_run_error(fmt::format("the region heads of network '{}' cannot run on {} region{}: {}",
                                      prototxt_, rows, rows == 1 ? "" : "s", reason_of(layer, e)));
  }
  cls = as_rows(outs[0]);
  bbox = as_rows(outs[1]);
}

void Net::apply_mode() {
  const mode_state s = mode_snapshot();
  if (applied_generation_ == s.generation) return;
  on_processor_ = s.m == mode::cpu;
  const auto select = [&](int backend, int target) {
    for (cv::dnn::Net* net : {&trunk_, &heads_net_}) {
      if (net->empty()) continue;
      net->setPreferableBackend(backend);
      net->setPreferableTarget(target);
    }
  };
  if (s.m == mode::cpu) {
    select(cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_CPU);
  } else if (have_cuda_backend() && s.device < cv::cuda::getCudaEnabledDeviceCount()) {
    cv::cuda::setDevice(s.device);
    select(cv::dnn::DNN_BACKEND_CUDA, cv::dnn::DNN_TARGET_CUDA);
  } else {
    const auto devices = opencl_graphics_devices();
    if (s.device < 0 || s.device >= static_cast<int>(devices.size())) no_such_card(s.device);
    const cv::ocl::Device& d = devices[static_cast<std::size_t>(s.device)];
    cv::ocl::OpenCLExecutionContext::create(cv::ocl::Context::fromDevice(d), d).bind();
    cv::ocl::setUseOpenCL(true);
    select(cv::dnn::DNN_BACKEND_OPENCV, cv::dnn::DNN_TARGET_OPENCL);
  }
  applied_generation_ = s.generation;
}

net_outputs Net::forward(const cv::Mat& data, const float im_info[3]) {
  // OpenCV's networks are not safe for concurrent use: callers on several
  // threads take turns.
  std::lock_guard<std::mutex> lock(forward_mutex_);
  check_processor_mode();
  apply_mode();
  if ((source_ || opencv_partial_) && !on_processor_) return opencv_copy().forward(data, im_info);
  try {
    // The outputs live in the network's blobs, which the next pass (maybe
    // another thread's, once the lock is released) overwrites: the caller
    // gets its own copies of these few rows.
    const net_outputs out = run(data, im_info);
    return {out.rois.clone(), out.cls_prob.clone(), out.bbox_pred.clone()};
  } catch (const cv::Exception& e) {
    std::vector<cv::dnn::MatShape> inputs;
    for (const auto& in : inputs_) inputs.push_back(in == "im_info" ? info_shape_ : cv::dnn::shape(data));
    const std::string layer = failing_layer(trunk_, inputs, def_);
    throw image_run_error(fmt::format("network '{}' cannot run on a {} x {} input: {}", prototxt_,
                                      data.dims == 4 ? data.size[3] : 0, data.dims == 4 ? data.size[2] : 0,
                                      reason_of(layer, e)));
  }
}

}  // namespace odp::caffe
