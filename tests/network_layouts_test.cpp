// Published two-stage layouts as small generated networks: each loads and
// gives what OpenCV's own pass of the whole network gives (decoded here
// from its raw outputs), or is refused with an error naming the fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/dnn.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "region_rows_agree.h"
#include "network/im_detect.h"
#include "network/files/net_definition.h"
#include "network/regions/proposal_layer.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using ::testing::HasSubstr;
using testing_support::case_name;
using testing_support::write_text;

// Changes the first match only. A text that is not found fails the test, so a case cannot pass on
// an unedited definition. The assertion returns from this function alone; the caller goes on.
void replace(std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// This text and the next are search keys for replace and have to equal what classic_net_prototxt
// writes.
const char* const PARAM_STR = "param_str: \"'feat_stride': 16\"";
const char* const INPUTS =
    "input: \"data\"\ninput_shape { dim: 1 dim: 3 dim: 224 dim: 224 }\n"
    "input: \"im_info\"\ninput_shape { dim: 1 dim: 3 }\n";

// The bbox_pred layer with `cols` outputs.
void bbox_columns(std::string& def, std::vector<layer_weights>& w, int cols) {
  // The definition and the weights must change together, because loading compares num_output with
  // the stored shapes. The 12 searched for is 4 x 3 classes.
  replace(def, "top: \"bbox_pred\"\n  inner_product_param { num_output: 12 }",
          fmt::format("top: \"bbox_pred\"\n  inner_product_param {{ num_output: {} }}", cols));
  layer_weights& l = weights_of(w, "bbox_pred");
  // The input width is read here because the blob it comes from is replaced below.
  const std::int64_t in = l.blobs[0].shape[1];
  cv::RNG rng(cols);
  l.blobs[0] = {{cols, in}, std::vector<float>(static_cast<std::size_t>(cols * in))};
  for (float& v : l.blobs[0].data) v = static_cast<float>(rng.gaussian(0.05));
  l.blobs[1] = {{cols}, std::vector<float>(static_cast<std::size_t>(cols), 0.0f)};
}

struct layout_case {
  const char* what;
  classic_net_shape shape;
  std::function<void(std::string& def, std::vector<layer_weights>& weights)> change;
  std::vector<std::string> error;  // parts of the expected error; empty: loads and agrees
  // The default back end takes it; false where oneDNN refuses it (named
  // where the case is) and OpenCV runs it.
  bool on_onednn = true;
};
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.what; }

// For cases where the shape alone makes the difference.
const auto no_change = [](std::string&, std::vector<layer_weights>&) {};

std::vector<layout_case> layout_cases() {
  const classic_net_shape tiny = tiny_net_shape(3);
  return {
      {"classic", tiny, no_change, {}},
      {"param_str_in_braces", tiny,
       [](std::string& d, auto&) { replace(d, PARAM_STR, "param_str: \"{'feat_stride': 16, 'scales': (4, 8, 16)}\""); },
       {}},
      {"param_str_block_over_lines", tiny,
       [](std::string& d, auto&) {
         replace(d, PARAM_STR, "param_str: \"'feat_stride': 16\\n'scales': !!python/tuple [4, 8, 16]\"");
       },
       {}},
      {"proposal_type", [] { auto s = tiny_net_shape(3); s.proposal_type = true; return s; }(), no_change, {}},
      {"class_agnostic_boxes_8_columns", tiny, [](std::string& d, auto& w) { bbox_columns(d, w, 8); }, {}},
      {"one_box_4_columns", tiny, [](std::string& d, auto& w) { bbox_columns(d, w, 4); }, {}},
      {"input_dim", tiny,
       [](std::string& d, auto&) {
         replace(d, INPUTS,
                 "input: \"data\"\ninput_dim: 1\ninput_dim: 3\ninput_dim: 224\ninput_dim: 224\n"
                 "input: \"im_info\"\ninput_dim: 1\ninput_dim: 3\ninput_dim: 1\ninput_dim: 1\n");
       },
       {}},
      {"input_layers", tiny,
       [](std::string& d, auto&) {
         replace(d, INPUTS,
                 "layer { name: \"input\" type: \"Input\" top: \"data\"\n"
                 "  input_param { shape { dim: 1 dim: 3 dim: 224 dim: 224 } } }\n"
                 "layer { name: \"info\" type: \"Input\" top: \"im_info\"\n"
                 "  input_param { shape { dim: 1 dim: 3 } } }\n");
       },
       {}},
      {"resnet_head", resnet_like_net_shape(), no_change, {}},
      {"heads_read_the_second_top", tiny,
       [](std::string& d, auto& w) {
         // The proposals' scores joined to fc6 feed the two outputs.
         replace(d, "top: 'rois'\n", "top: 'rois'\n  top: 'scores'\n");
         replace(d, "layer {\n  name: \"cls_score\"",
                 "layer {\n  name: \"join\"\n  type: \"Concat\"\n  bottom: \"fc6\"\n  bottom: \"scores\"\n"
                 "  top: \"fc6s\"\n  concat_param { axis: 1 }\n}\nlayer {\n  name: \"cls_score\"");
         replace(d, "bottom: \"fc6\"\n  top: \"cls_score\"", "bottom: \"fc6s\"\n  top: \"cls_score\"");
         replace(d, "bottom: \"fc6\"\n  top: \"bbox_pred\"", "bottom: \"fc6s\"\n  top: \"bbox_pred\"");
         cv::RNG rng(9);
         for (const char* l : {"cls_score", "bbox_pred"}) {
           weight_blob& b = weights_of(w, l).blobs[0];
           b.shape[1] = 65;
           b.data.assign(static_cast<std::size_t>(b.shape[0] * 65), 0.0f);
           for (float& v : b.data) v = static_cast<float>(rng.gaussian(0.05));
         }
       },
       // oneDNN's heads have no rows of the proposal step's scores.
       {},
       false},
      {"proposal_with_a_second_top", tiny,
       [](std::string& d, auto&) { replace(d, "top: 'rois'\n", "top: 'rois'\n  top: 'scores'\n"); }, {}},
      {"leaky_relu_head", tiny,
       [](std::string& d, auto&) {
         replace(d, "name: \"relu_fc6\"\n  type: \"ReLU\"", "name: \"relu_fc6\"\n  type: \"ReLU\"\n  relu_param { negative_slope: 0.2 }");
       },
       {}},
      // Refused.
      {"input_not_fed", tiny,
       [](std::string& d, auto&) { replace(d, INPUTS, std::string(INPUTS) + "input: \"extra\"\ninput_shape { dim: 1 }\n"); },
       {"DEF", "declares the input 'extra', which the detector does not feed"}},
      {"im_info_of_four_values", tiny,
       [](std::string& d, auto&) { replace(d, "input_shape { dim: 1 dim: 3 }", "input_shape { dim: 1 dim: 4 }"); },
       {"DEF", "declares input 'im_info' as 1 x 4"}},
      {"mixed_layer_and_layers", tiny,
       [](std::string& d, auto&) { replace(d, "layer {\n  name: \"cls_prob\"", "layers {\n  name: \"cls_prob\""); },
       {"DEF", "mixes old-style 'layers' entries", "new-style 'layer' entries"}},
      {"convolution_weights_of_another_output_count", tiny,
       [](std::string& d, auto&) { replace(d, "num_output: 8 ", "num_output: 9 "); },
       {"NET", "DEF", "layer 'conv1' (Convolution) has num_output 9 and a 3 x 3 kernel",
        "weights are 9 x C x 3 x 3", "holds 8 x 3 x 3 x 3"}},
      {"convolution_weights_of_another_kernel", tiny,
       [](std::string& d, auto&) { replace(d, "num_output: 8 kernel_size: 3", "num_output: 8 kernel_size: 5"); },
       {"layer 'conv1' (Convolution)", "weights are 8 x C x 5 x 5", "holds 8 x 3 x 3 x 3"}},
      {"inner_product_weights_of_another_output_count", tiny,
       [](std::string& d, auto&) {
         replace(d, "top: \"cls_score\"\n  inner_product_param { num_output: 3 }",
                 "top: \"cls_score\"\n  inner_product_param { num_output: 4 }");
       },
       {"layer 'cls_score' (InnerProduct) has num_output 4", "weights are 4 x N", "holds 3 x 64"}},
      {"bias_of_another_length", tiny,
       [](std::string&, auto& w) { weights_of(w, "fc6").blobs[1] = {{63}, std::vector<float>(63)}; },
       {"layer 'fc6' (InnerProduct) has num_output 64, so its bias holds 64 values", "holds 63"}},
      {"bbox_pred_of_another_column_count", tiny, [](std::string& d, auto& w) { bbox_columns(d, w, 16); },
       {"DEF", "bbox_pred has 16 columns per region, expected 4 x K = 12", "8", "4"}},
      {"bottom_of_a_typo", tiny,
       [](std::string& d, auto&) { replace(d, "bottom: \"conv1\"\n  top: \"conv2\"", "bottom: \"conv_1\"\n  top: \"conv2\""); },
       {"DEF", "layer 'conv2' (Convolution, line ", "reads blob 'conv_1', which no layer before it writes and no input declares"}},
      {"bottom_written_only_after_its_reader", tiny,
       [](std::string& d, auto&) { replace(d, "bottom: \"conv1\"\n  top: \"conv2\"", "bottom: \"fc6\"\n  top: \"conv2\""); },
       {"DEF", "layer 'conv2' (Convolution", "reads blob 'fc6'", "(layer 'fc6' at line ", "writes it, after the reader)"}},
      {"unknown_key_in_param_str", tiny,
       [](std::string& d, auto&) { replace(d, PARAM_STR, "param_str: \"{'feat_stride': 16, 'stride': 8}\""); },
       {"DEF", "proposal layer 'proposal'", "unknown key 'stride'"}},
  };
}

class Layouts : public ::testing::TestWithParam<layout_case> {
 protected:
  // gtest builds a new fixture for each case, so each has a folder of its own and the fixed file
  // names below do not collide.
  testing_support::temp_folder tmp;
};

struct reference_detection {
  cv::Mat scores, boxes;
};

// OpenCV's pass of the whole network (the heads on the padded rows), its
// real rows decoded: the proposals over the scale, each class's deltas (an
// agnostic box copied to every class first), clipped.
reference_detection whole_network_reference(const net_files& f, const net_decl& def, const image& im) {
  register_proposal_layer();
  cv::dnn::Net net = cv::dnn::readNetFromCaffe(f.prototxt, f.caffemodel);
  const double scale = image_scale(im.rows, im.cols);
  // Scale and blob come from the detector's own helpers, so both passes start from the same input
  // and a difference points at the network or its decoding.
  const cv::Mat blob = image_blob(im, scale);
  std::vector<int> info_shape{1, 3};
  // Takes over the declared shape of im_info, if there is one; otherwise 1 x 3 stands.
  for (std::size_t i = 0; i < def.inputs.size(); ++i)
    if (def.inputs[i] == "im_info" && !def.input_shapes[i].empty())
      info_shape.assign(def.input_shapes[i].begin(), def.input_shapes[i].end());
  cv::Mat info(info_shape, CV_32F);
  // Written through a flat pointer, which works for two dimensions as for four. The values are the
  // blob's height and width and then the scale.
  info.ptr<float>()[0] = static_cast<float>(blob.size[2]);
  info.ptr<float>()[1] = static_cast<float>(blob.size[3]);
  info.ptr<float>()[2] = static_cast<float>(scale);
  net.setInput(blob, "data");
  net.setInput(info, "im_info");
  // OpenCV is asked for outputs by layer name, while the blobs have fixed names, so each blob is
  // traced to the layer that produces it.
  const std::string rois_layer = def.producer("rois")->name;
  std::vector<cv::Mat> outs;
  net.forward(outs, std::vector<cv::String>{rois_layer, def.producer("cls_prob")->name,
                                            def.producer("bbox_pred")->name});
  // Read after forward, as the count belongs to the pass just run. The rows from there on are
  // padding and are cut off below.
  const int real = dynamic_cast<const proposal_layer&>(*net.getLayer(rois_layer)).real_rows();
  // An output may have more than two dimensions; the reshape gives one row per region, so that
  // rowRange and cols mean regions and classes.
  const cv::Mat cls = outs[1].reshape(1, outs[1].size[0]).rowRange(0, real);
  cv::Mat deltas = outs[2].reshape(1, outs[2].size[0]).rowRange(0, real);
  const int K = cls.cols;
  // Other than 4 x K columns means one box for all classes, held in the last four: columns 4 to 7
  // of 8, or 0 to 3 of 4. With K = 3 it is copied into 12 columns. The clone keeps the source
  // apart from deltas, which is also the destination.
  if (deltas.cols != 4 * K) cv::repeat(deltas.colRange(deltas.cols - 4, deltas.cols).clone(), 1, K, deltas);
  // Leaves out the first column and keeps the four corners. The clone matters because the division
  // below works in place and would otherwise change the network's output.
  cv::Mat boxes = outs[0].rowRange(0, real).colRange(1, 5).clone();
  // The proposals are in pixels of the scaled image. They are brought back to the original before
  // the deltas are applied, and clipping then uses the original size.
  boxes /= scale;
  reference_detection r{cls.clone(), bbox_transform_inv(boxes, deltas.clone())};
  clip_boxes(r.boxes, im.rows, im.cols);
  return r;
}

TEST_P(Layouts, LoadAndAgreeWithTheWholeNetworkOrAreRefusedNamingTheFault) {
  const layout_case& c = GetParam();
  std::string def = classic_net_prototxt(c.shape);
  std::vector<layer_weights> weights = classic_net_weights(c.shape, 11);
  c.change(def, weights);
  const net_files f{(tmp.path() / "net.prototxt").string(), (tmp.path() / "net.caffemodel").string()};
  write_text(f.prototxt, def);
  write_caffemodel(f.caffemodel, c.shape.name, weights);

  if (!c.error.empty()) {
    try {
      caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      for (std::string part : c.error) {
        if (part == "DEF") part = "'" + f.prototxt + "'";
        if (part == "NET") part = "'" + f.caffemodel + "'";
        EXPECT_THAT(e.what(), HasSubstr(part));
      }
    }
    return;
  }
  // OpenCV's cut network equals its whole one; the oneDNN back end (the
  // default) agrees with it within rounding.
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST, network_backend::opencv);
  caffe::Net fast(f.prototxt, f.caffemodel, caffe::TEST);
  EXPECT_TRUE(net.heads_on_real_rows());
  EXPECT_EQ(fast.runs_on_onednn(), c.on_onednn) << "the default back end";
  const net_decl decl = scan_net_definition(def, f.prototxt);
  for (const cv::Size size : {cv::Size(160, 120), cv::Size(600, 450)}) {
    image im(size, CV_8UC3);
    cv::RNG(size.width).fill(im, cv::RNG::UNIFORM, 0, 256);
    const im_detect_result got = im_detect(net, im);
    const reference_detection want = whole_network_reference(f, decl, im);
    SCOPED_TRACE(testing::Message() << size << ": " << want.scores.rows << " regions");
    ASSERT_GT(want.scores.rows, 0);
    ASSERT_EQ(got.scores.size(), want.scores.size());
    ASSERT_EQ(got.boxes.size(), want.boxes.size());
    EXPECT_EQ(cv::norm(got.scores, want.scores, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(got.boxes, want.boxes, cv::NORM_INF), 0.0);
    if (!fast.runs_on_onednn()) continue;
    // The raw outputs, on the same input, agree region by region.
    const double scale = image_scale(im.rows, im.cols);
    const cv::Mat blob = image_blob(im, scale);
    const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                           static_cast<float>(scale)};
    const caffe::net_outputs a = fast.forward(blob, info), b = net.forward(blob, info);
    expect_region_rows_agree(a, b);
  }
}

// The cases are built when the tests are registered, before a test has its folder, so each one
// carries its edit as a function to run later.
INSTANTIATE_TEST_SUITE_P(Definitions, Layouts, ::testing::ValuesIn(layout_cases()), case_name());

}  // namespace
}  // namespace odp
