#include "network/caffe_net.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/fp_control_utils.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <od_pred/log.h>
#include "network/net_definition.h"
#include "network/onednn/dnnl_net.h"
#include "network/proposal_layer.h"
#include "network/weights_file.h"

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

void check_regular_file(const std::string& path, const char* what) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty()) throw std::runtime_error(fmt::format("no {} given", what));
  if (!fs::exists(path, ec)) throw std::runtime_error(fmt::format("{} '{}' does not exist", what, path));
  if (!fs::is_regular_file(path, ec))
    throw std::runtime_error(fmt::format("{} '{}' is not a regular file", what, path));
}

// The whole file in one sized read.
std::string read_file(const std::string& path, const char* what) {
  check_regular_file(path, what);
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error(fmt::format("{} '{}' cannot be read", what, path));
  const std::streamoff size = f.tellg();
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)), '\0');
  f.seekg(0);
  if (size > 0 && !f.read(bytes.data(), size))
    throw std::runtime_error(fmt::format("{} '{}' cannot be read", what, path));
  return bytes;
}

// A file mapped read-only into memory for one look through it; the mapping
// (and the pages it brought in) goes when the object does.
class mapped_file {
 public:
  mapped_file(const std::string& path, const char* what) {
    check_regular_file(path, what);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("{} '{}' cannot be read", what, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("{} '{}' cannot be read", what, path));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error(fmt::format("{} '{}' cannot be read", what, path));
      }
      ::madvise(p, size_, MADV_SEQUENTIAL);
      data_ = static_cast<const char*>(p);
    }
    ::close(fd);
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

bool holds_weights(const std::string& type) {
  static const std::set<std::string> types{"Convolution", "Deconvolution", "InnerProduct",
                                           "CONVOLUTION", "DECONVOLUTION", "INNER_PRODUCT"};
  return types.count(type) > 0;
}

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

Net::Net(const std::string& prototxt, const std::string& caffemodel, phase p,
         network_backend backend)
    : prototxt_(prototxt), caffemodel_(caffemodel) {
  if (p != TEST)
    throw std::invalid_argument("caffe::Net: only the TEST phase (inference) is supported");

  // The definition: readable, well-formed text, the classic layout.
  const std::string def_text = read_file(prototxt, "network definition file");
  const net_decl def = scan_net_definition(def_text, prototxt);
  if (def.layers.empty())
    throw std::runtime_error(fmt::format("network definition file '{}' declares no layers", prototxt));
  for (const char* input : {"data", "im_info"})
    if (std::find(def.inputs.begin(), def.inputs.end(), input) == def.inputs.end())
      throw std::runtime_error(fmt::format(
          "network definition file '{}' declares no input '{}' (needs 'data' and 'im_info')",
          prototxt, input));
  for (const auto& l : def.layers) {
    if (l.type != "Python") continue;
    if (l.python_module != PROPOSAL_MODULE || l.python_layer != PROPOSAL_CLASS)
      throw std::runtime_error(fmt::format(
          "network definition file '{}': layer '{}' is a Python layer of module '{}' and class "
          "'{}'; only module '{}' class '{}' (the region proposal step) is provided",
          prototxt, l.name, l.python_module, l.python_layer, PROPOSAL_MODULE, PROPOSAL_CLASS));
    try {
      parse_proposal_param_str(l.python_param_str, l.name);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(fmt::format("network definition file '{}': {}", prototxt, e.what()));
    }
  }
  std::string* names[] = {&rois_layer_, &cls_prob_layer_, &bbox_pred_layer_};
  const char* blobs[] = {"rois", "cls_prob", "bbox_pred"};
  for (int i = 0; i < 3; ++i) {
    const layer_decl* producer = def.producer(blobs[i]);
    if (!producer)
      throw std::runtime_error(fmt::format(
          "network definition file '{}' has no layer producing '{}' (a detection network needs "
          "'rois', 'cls_prob' and 'bbox_pred')",
          prototxt, blobs[i]));
    *names[i] = producer->name;
    if (i == 0 && producer->type != "Python" && producer->type != "Proposal")
      throw std::runtime_error(fmt::format(
          "network definition file '{}': 'rois' comes from layer '{}' of type '{}', expected the "
          "proposal step (type 'Python' of module '{}', or type 'Proposal')",
          prototxt, producer->name, producer->type, PROPOSAL_MODULE));
  }

  // The weights: structurally sound and holding every weighted layer. The
  // file is mapped for this look only; OpenCV then reads it from its path,
  // so no copy of it is alive while OpenCV builds the network.
  {
    const mapped_file weights(caffemodel, "weights file");
    const auto held = scan_weights(weights.bytes(), caffemodel);
    for (const auto& l : def.layers)
      if (holds_weights(l.type) && held.count(l.name) == 0)
        throw std::runtime_error(fmt::format("weights file '{}' holds no weights for layer '{}' ({})",
                                             caffemodel, l.name, l.type));
  }

  register_proposal_layer();
  try {
    net_ = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(fmt::format("cannot load network '{}' with weights '{}': {}",
                                         prototxt, caffemodel, e.err));
  }
  if (net_.empty())
    throw std::runtime_error(
        fmt::format("cannot load network '{}' with weights '{}'", prototxt, caffemodel));

  // OpenCV creates the layers and works out every blob's shape when it
  // first sets up the network: a layer it cannot build or shapes that do
  // not fit fail there. A pass on a small input up to the proposal step
  // sets the whole network up (the heads too) without running the heads.
  const int side = 128;
  const float info[3] = {side, side, 1.0f};
  const cv::dnn::MatShape data_shape{1, 3, side, side}, info_shape{1, 3};
  std::vector<cv::dnn::MatShape> cls_shapes, bbox_shapes;
  try {
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net_.setInput(cv::Mat(data_shape, CV_32F, cv::Scalar(0)), "data");
    net_.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(info)).clone(), "im_info");
    net_.forward(rois_layer_);
    if (!dynamic_cast<const proposal_layer*>(net_.getLayer(rois_layer_).get()))
      throw std::runtime_error(fmt::format("network '{}': layer '{}' is not the proposal step",
                                           prototxt, rois_layer_));
    // The network's inputs in the order the definition declares them.
    std::vector<cv::dnn::MatShape> input_shapes;
    for (const auto& in : def.inputs)
      input_shapes.push_back(in == "data" ? data_shape : in == "im_info" ? info_shape : data_shape);
    std::vector<cv::dnn::MatShape> unused;
    net_.getLayerShapes(input_shapes, net_.getLayerId(cls_prob_layer_), unused, cls_shapes);
    net_.getLayerShapes(input_shapes, net_.getLayerId(bbox_pred_layer_), unused, bbox_shapes);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(fmt::format("network '{}' with weights '{}' cannot run: {}", prototxt,
                                         caffemodel, e.err));
  }
  // Values per region of a layer's first output (rows are regions).
  const auto per_region = [&](const std::vector<cv::dnn::MatShape>& shapes, const std::string& what) {
    if (shapes.empty() || shapes[0].empty() || shapes[0][0] < 1)
      throw std::runtime_error(
          fmt::format("network '{}': {} has no output rows", prototxt, what));
    return static_cast<int>(cv::dnn::total(shapes[0]) / static_cast<std::size_t>(shapes[0][0]));
  };
  num_classes_ = per_region(cls_shapes, "cls_prob");
  const int bbox_cols = per_region(bbox_shapes, "bbox_pred");
  if (bbox_cols != 4 * num_classes_)
    throw std::runtime_error(fmt::format(
        "network '{}': bbox_pred has {} columns per region, expected 4 x K = {} for the K = {} "
        "columns of cls_prob",
        prototxt, bbox_cols, 4 * num_classes_, num_classes_));

  // The heads run step by step on the real proposals where every layer of
  // theirs allows it: a leaky ReLU fused into the layer before it would be
  // applied twice, so only the plain one qualifies.
  heads_ = plan_heads(def, rois_layer_);
  if (heads_) {
    for (const auto& step : heads_->steps) {
      const cv::Ptr<cv::dnn::Layer> layer = net_.getLayer(step.layer);
      const auto* relu = dynamic_cast<const cv::dnn::ReLULayer*>(layer.get());
      if (!layer || (layer->type == "ReLU" && (!relu || relu->negativeSlope != 0))) {
        heads_.reset();
        break;
      }
    }
  }
  if (heads_) head_storage_.resize(heads_->steps.size());
  choose_backend(def, backend);
  applied_generation_ = 0;  // the mode is applied at the next forward pass
}

Net::~Net() = default;

// oneDNN where it can run every layer (tried on a small input, as OpenCV
// was), else OpenCV; said once at info.
void Net::choose_backend(const net_decl& def, network_backend backend) {
  if (backend == network_backend::opencv) {
    log::info("network runs on OpenCV: the OpenCV back end was asked for");
    return;
  }
  std::string why;
  try {
    auto made = onednn::dnnl_net::make(def, net_, rois_layer_);
    if (auto* u = std::get_if<onednn::unsupported_layer>(&made)) {
      why = fmt::format("layer '{}' of type '{}' is not supported by the oneDNN back end", u->name, u->type);
      log::debug("oneDNN back end: layer '{}' ({}): {}", u->name, u->type,
                 u->reason == "type" ? "no such layer kind" : u->reason);
      if (backend == network_backend::onednn)
        throw std::runtime_error(fmt::format("network '{}' cannot run on oneDNN: {} ({})", prototxt_,
                                             why, u->reason == "type" ? "no such layer kind" : u->reason));
    } else {
      onednn_ = std::move(std::get<std::unique_ptr<onednn::dnnl_net>>(made));
      const int side = 128;
      const float info[3] = {side, side, 1.0f};
      onednn_->forward(cv::Mat(cv::dnn::MatShape{1, 3, side, side}, CV_32F, cv::Scalar(0)), info,
                       cv::getNumThreads());
    }
  } catch (const std::exception& e) {
    onednn_.reset();
    if (backend == network_backend::onednn) throw;
    why = fmt::format("the oneDNN back end cannot run it: {}", e.what());
  }
  if (onednn_) log::info("network runs on oneDNN");
  else log::info("network runs on OpenCV: {}", why);
}

net_outputs Net::run_on_onednn(const cv::Mat& data, const float im_info[3]) {
  const cv::Mat blob = data.isContinuous() ? data : data.clone();
  const onednn::detection_rows r = onednn_->forward(blob, im_info, cv::getNumThreads());
  if (r.rois.cols != 5 || r.cls_prob.rows != r.rois.rows || r.bbox_pred.rows != r.rois.rows ||
      r.cls_prob.cols != num_classes_ || r.bbox_pred.cols != 4 * num_classes_)
    throw std::runtime_error(fmt::format(
        "network '{}': for {} proposals the heads gave cls_prob {} x {} and bbox_pred {} x {}",
        prototxt_, r.rois.rows, r.cls_prob.rows, r.cls_prob.cols, r.bbox_pred.rows, r.bbox_pred.cols));
  return {r.rois, r.cls_prob, r.bbox_pred};
}

bool Net::heads_on_real_rows() const { return heads_.has_value() && on_processor_; }

net_outputs Net::run(const cv::Mat& data, const float im_info[3]) {
  if (onednn_ && on_processor_) return run_on_onednn(data, im_info);
  if (heads_on_real_rows()) return run_on_real_rows(data, im_info);
  net_.setInput(data, "data");
  net_.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(im_info)).clone(), "im_info");
  std::vector<cv::Mat> outs;
  net_.forward(outs, std::vector<cv::String>{rois_layer_, cls_prob_layer_, bbox_pred_layer_});

  const auto* proposals = dynamic_cast<const proposal_layer*>(net_.getLayer(rois_layer_).get());
  if (!proposals)
    throw std::runtime_error(fmt::format("network '{}': layer '{}' is not the proposal step",
                                         prototxt_, rois_layer_));
  const cv::Mat rois = as_rows(outs[0]), cls = as_rows(outs[1]), bbox = as_rows(outs[2]);
  if (rois.cols != 5 || cls.rows != rois.rows || bbox.rows != rois.rows)
    throw std::runtime_error(fmt::format(
        "network '{}': rois ({} x {}), cls_prob ({} rows) and bbox_pred ({} rows) do not match",
        prototxt_, rois.rows, rois.cols, cls.rows, bbox.rows));
  const int real = std::min(proposals->real_rows(), rois.rows);
  return {rois.rowRange(0, real), cls.rowRange(0, real), bbox.rowRange(0, real)};
}

// The network runs up to the proposal step (OpenCV runs a layer's
// predecessors only), then the heads run on the real rows alone.
net_outputs Net::run_on_real_rows(const cv::Mat& data, const float im_info[3]) {
  net_.setInput(data, "data");
  net_.setInput(cv::Mat(1, 3, CV_32F, const_cast<float*>(im_info)).clone(), "im_info");
  std::vector<cv::String> names{rois_layer_};
  for (const auto& t : heads_->trunk) names.push_back(t.layer);
  std::vector<cv::Mat> outs;
  net_.forward(outs, names);

  const auto* proposals = dynamic_cast<const proposal_layer*>(net_.getLayer(rois_layer_).get());
  if (!proposals)
    throw std::runtime_error(fmt::format("network '{}': layer '{}' is not the proposal step",
                                         prototxt_, rois_layer_));
  const cv::Mat rois = as_rows(outs[0]);
  if (rois.cols != 5)
    throw std::runtime_error(fmt::format("network '{}': rois has {} columns, expected 5", prototxt_,
                                         rois.cols));
  const int real = std::min(proposals->real_rows(), rois.rows);
  if (real == 0)
    return {rois.rowRange(0, 0), cv::Mat(0, num_classes_, CV_32F),
            cv::Mat(0, 4 * num_classes_, CV_32F)};

  std::vector<cv::Mat> slots(static_cast<std::size_t>(heads_->slots));
  slots[static_cast<std::size_t>(heads_->rois_slot)] = rois.rowRange(0, real);
  for (std::size_t i = 0; i < heads_->trunk.size(); ++i)
    slots[static_cast<std::size_t>(heads_->trunk[i].slot)] = outs[i + 1];
  run_heads(slots);
  const cv::Mat cls = as_rows(slots[static_cast<std::size_t>(heads_->cls_prob_slot)]);
  const cv::Mat bbox = as_rows(slots[static_cast<std::size_t>(heads_->bbox_pred_slot)]);
  if (cls.rows != real || bbox.rows != real || cls.cols != num_classes_ ||
      bbox.cols != 4 * num_classes_)
    throw std::runtime_error(fmt::format(
        "network '{}': for {} proposals the heads gave cls_prob {} x {} and bbox_pred {} x {}",
        prototxt_, real, cls.rows, cls.cols, bbox.rows, bbox.cols));
  return {rois.rowRange(0, real), cls, bbox};
}

// Each step: the layer's own output shapes for these inputs, blobs of that
// shape over storage kept from earlier passes, then the layer's set-up and
// forward pass, as OpenCV itself calls them: with denormal numbers flushed
// to zero, as OpenCV's own pass runs its layers, so that tiny values (a
// softmax far below its row's maximum) come out the same.
void Net::run_heads(std::vector<cv::Mat>& slots) {
  const cv::details::FPDenormalsIgnoreHintScope flush_denormals;
  const auto view = [](cv::Mat& storage, const cv::dnn::MatShape& shape) {
    const std::size_t n = cv::dnn::total(shape);
    if (storage.total() < n) storage.create(1, static_cast<int>(n), CV_32F);
    return cv::Mat(shape, CV_32F, storage.ptr<float>());
  };
  for (std::size_t i = 0; i < heads_->steps.size(); ++i) {
    const heads_plan::step& step = heads_->steps[i];
    const cv::Ptr<cv::dnn::Layer> layer = net_.getLayer(step.layer);
    std::vector<cv::Mat> inputs;
    std::vector<cv::dnn::MatShape> input_shapes, output_shapes, internal_shapes;
    for (int b : step.bottoms) {
      inputs.push_back(slots[static_cast<std::size_t>(b)]);
      input_shapes.push_back(cv::dnn::shape(inputs.back()));
    }
    layer->getMemoryShapes(input_shapes, 1, output_shapes, internal_shapes);
    std::vector<cv::Mat>& storage = head_storage_[i];
    storage.resize(output_shapes.size() + internal_shapes.size());
    std::vector<cv::Mat> outputs, internals;
    for (std::size_t k = 0; k < output_shapes.size(); ++k)
      outputs.push_back(view(storage[k], output_shapes[k]));
    for (std::size_t k = 0; k < internal_shapes.size(); ++k)
      internals.push_back(view(storage[output_shapes.size() + k], internal_shapes[k]));
    layer->finalize(cv::InputArrayOfArrays(inputs), cv::OutputArrayOfArrays(outputs));
    layer->forward(inputs, outputs, internals);
    slots[static_cast<std::size_t>(step.top)] = outputs.at(0);
  }
}

void Net::apply_mode() {
  const mode_state s = mode_snapshot();
  if (applied_generation_ == s.generation) return;
  on_processor_ = s.m == mode::cpu;
  if (s.m == mode::cpu) {
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } else if (have_cuda_backend() && s.device < cv::cuda::getCudaEnabledDeviceCount()) {
    cv::cuda::setDevice(s.device);
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
  } else {
    const auto devices = opencl_graphics_devices();
    if (s.device < 0 || s.device >= static_cast<int>(devices.size())) no_such_card(s.device);
    const cv::ocl::Device& d = devices[static_cast<std::size_t>(s.device)];
    cv::ocl::OpenCLExecutionContext::create(cv::ocl::Context::fromDevice(d), d).bind();
    cv::ocl::setUseOpenCL(true);
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_OPENCL);
  }
  applied_generation_ = s.generation;
}

net_outputs Net::forward(const cv::Mat& data, const float im_info[3]) {
  // OpenCV's networks are not safe for concurrent use: callers on several
  // threads take turns.
  std::lock_guard<std::mutex> lock(forward_mutex_);
  apply_mode();
  try {
    // The outputs live in the network's blobs, which the next pass (maybe
    // another thread's, once the lock is released) overwrites: the caller
    // gets its own copies of these few rows.
    const net_outputs out = run(data, im_info);
    return {out.rois.clone(), out.cls_prob.clone(), out.bbox_pred.clone()};
  } catch (const cv::Exception& e) {
    throw std::runtime_error(fmt::format("network '{}' failed to run: {}", prototxt_, e.err));
  }
}

}  // namespace odp::caffe
