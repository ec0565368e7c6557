// The Caffe-format network (caffe::Net, on either back end): loading, the classic layout,
// im_detect's decoding, and refusal of bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "case_name.h"
#include "network/caffe_net.h"
#include "network/cfg.h"
#include "testkit/classic_net.h"
#include "network/im_detect.h"
#include "temp_folder.h"

namespace odp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::case_name;
using testing_support::read_all;
using testing_support::write_text;

// The arguments are width then height, while the image constructor takes rows first, hence the
// swap. The fixed seed gives the same pixels for the same arguments, and because the upper bound
// 256 is exclusive, the values cover 0 to 255.
image random_image(int w, int h, int seed) {
  image im(h, w, CV_8UC3);
  cv::RNG(seed).fill(im, cv::RNG::UNIFORM, 0, 256);
  return im;
}

// One tiny network shared by the suite; classes K = 3.
class TinyNet : public ::testing::Test {
 protected:
  // gtest runs this once per test suite, and the suites derived from TinyNet run it again for
  // themselves. They share the two static pointers, which works because suites run one after
  // another, with the teardown of one before the setup of the next.
  static void SetUpTestSuite() {
    // The folder must exist before the next line, because dir() dereferences tmp to say where the
    // network is written.
    tmp = new testing_support::temp_folder;
    files = new net_files(write_classic_net(tiny_net_shape(3), classic_net_weights(tiny_net_shape(3), 7), dir()));
  }
  static void TearDownTestSuite() {
    delete tmp;
    delete files;
  }
  static std::string dir() { return tmp->path().string(); }
  static testing_support::temp_folder* tmp;
  static net_files* files;
};
testing_support::temp_folder* TinyNet::tmp = nullptr;
net_files* TinyNet::files = nullptr;

TEST_F(TinyNet, LoadsRunsAndGivesTheDocumentedShapes) {
  caffe::Net net(files->prototxt, files->caffemodel, caffe::TEST);
  EXPECT_EQ(net.num_classes(), 3);
  const image im = random_image(160, 120, 1);
  // For 160 x 120 the shorter side 120 grows to 600, a factor of 5, and the longer one becomes
  // 800, still under 1000. The blob is therefore 600 rows by 800 columns.
  const double scale = image_scale(im.rows, im.cols);
  const cv::Mat blob = image_blob(im, scale);
  // The order is height, width, scale: dimensions 2 and 3 of the blob are its rows and columns.
  // Swapping the first two would make the proposals be clipped to the wrong sides.
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]),
                         static_cast<float>(scale)};
  const caffe::net_outputs out = net.forward(blob, info);
  const int R = out.rois.rows;
  // An ASSERT, since with no region the loop below would check nothing and the test would pass
  // emptily.
  ASSERT_GT(R, 0);
  ASSERT_LE(R, fast_rcnn_config::TEST_RPN_POST_NMS_TOP_N);
  EXPECT_EQ(out.rois.cols, 5);
  // cv::Size is width first, so this is R rows of 3 class scores; the 12 columns of bbox_pred are
  // 4 deltas for each of the 3 classes.
  EXPECT_EQ(out.cls_prob.size(), cv::Size(3, R));
  EXPECT_EQ(out.bbox_pred.size(), cv::Size(12, R));
  // Proposals are in blob pixels, so the smallest side, given in pixels of the original image, is
  // multiplied by the scale.
  const float min_side = fast_rcnn_config::TEST_RPN_MIN_SIZE * info[2];
  for (int r = 0; r < R; ++r) {
    const float* roi = out.rois.ptr<float>(r);
    // Column 0 is the index of the image in the batch, 0 here as the blob holds one image. Columns
    // 1 to 4 are x1, y1, x2, y2 with inclusive ends, which is why the limits below are size - 1
    // and a side is the difference plus 1.
    EXPECT_EQ(roi[0], 0.0f);
    EXPECT_GE(roi[1], 0.0f);
    EXPECT_GE(roi[2], 0.0f);
    EXPECT_LE(roi[3], info[1] - 1);
    EXPECT_LE(roi[4], info[0] - 1);
    // Real proposals only: no zero padding rows, no boxes below the minimum side.
    EXPECT_GE(roi[3] - roi[1] + 1, min_side) << "row " << r;
    EXPECT_GE(roi[4] - roi[2] + 1, min_side) << "row " << r;
    EXPECT_NEAR(cv::sum(out.cls_prob.row(r))[0], 1.0, 1e-5);
  }

  // im_detect scales the image and runs the net by itself, so getting R rows again also checks
  // that a second pass over the same net finds the same number of proposals.
  const im_detect_result det = im_detect(net, im);
  EXPECT_EQ(det.scores.size(), cv::Size(3, R));
  EXPECT_EQ(det.boxes.size(), cv::Size(12, R));
  double lo, hi;
  cv::minMaxLoc(det.boxes, &lo, &hi);
  EXPECT_GE(lo, 0.0);
  // Boxes are back in image pixels here. The minimum and maximum run over x and y together, so the
  // bound is that of the larger side, 159; the y limit of 119 is not checked separately.
  EXPECT_LE(hi, im.cols - 1);
}

TEST_F(TinyNet, ProposalTypeGivesTheSameResultAsThePythonLayer) {
  classic_net_shape shape = tiny_net_shape(3);
  shape.name = "tiny_proposal";
  shape.proposal_type = true;
  // The same seed as the shared network, so that the two nets differ in how the proposal layer is
  // declared and not in their weights.
  const net_files f = write_classic_net(shape, classic_net_weights(shape, 7), dir());
  caffe::Net python(files->prototxt, files->caffemodel, caffe::TEST);
  caffe::Net proposal(f.prototxt, f.caffemodel, caffe::TEST);
  const image im = random_image(200, 150, 2);
  const im_detect_result a = im_detect(python, im), b = im_detect(proposal, im);
  // cv::norm throws on matrices of different sizes, so the sizes are settled first. The
  // differences must then be exactly 0, with no tolerance for rounding.
  ASSERT_EQ(a.boxes.size(), b.boxes.size());
  EXPECT_EQ(cv::norm(a.boxes, b.boxes, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(a.scores, b.scores, cv::NORM_INF), 0.0);
}

// Heads with zero weights: every region gets the biases as class logits
// and as box deltas, so the decoded boxes follow from the proposals alone.
TEST_F(TinyNet, KnownDeltasGiveKnownBoxes) {
  const classic_net_shape shape = tiny_net_shape(3);
  auto weights = classic_net_weights(shape, 7);
  auto& cls = weights_of(weights, "cls_score");
  std::fill(cls.blobs[0].data.begin(), cls.blobs[0].data.end(), 0.0f);
  // With the weights zeroed, the layer outputs just its biases. Softmax of 0, ln 2 and ln 5 is 1,
  // 2 and 5 over their sum 8, which gives the scores 1/8, 2/8 and 5/8 expected below for every
  // region.
  cls.blobs[1].data = {0.0f, std::log(2.0f), std::log(5.0f)};
  auto& bbox = weights_of(weights, "bbox_pred");
  std::fill(bbox.blobs[0].data.begin(), bbox.blobs[0].data.end(), 0.0f);
  // Four numbers per class: shift of the centre in x and y as a fraction of the box's width and
  // height, then the logarithms of the width and height factors. Class 0 leaves the box alone,
  // class 1 moves it right by 0.1 w and up by 0.2 h and doubles its width, class 2 moves it left
  // and down by half its size and halves its height.
  const float d[12] = {0, 0, 0, 0, 0.1f, -0.2f, std::log(2.0f), 0, -0.5f, 0.5f, 0, std::log(0.5f)};
  bbox.blobs[1].data.assign(d, d + 12);
  classic_net_shape named = shape;
  named.name = "tiny_known";
  const net_files f = write_classic_net(named, weights, dir());
  caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);

  const image im = random_image(400, 300, 3);  // scale 2: the blob is 800 x 600
  const double scale = image_scale(im.rows, im.cols);
  // The info array and the divisions by 2 below are written out for this scale, so another value
  // would make the rest of the test meaningless.
  ASSERT_EQ(scale, 2.0);
  const float info[3] = {600, 800, 2};
  // clone() gives the regions memory of their own before im_detect runs the same net again. The
  // comparison below pairs rows by index, so it relies on both passes giving the proposals in the
  // same order.
  const cv::Mat rois = net.forward(image_blob(im, scale), info).rois.clone();
  const im_detect_result det = im_detect(net, im);
  ASSERT_EQ(det.boxes.rows, rois.rows);
  ASSERT_GT(rois.rows, 0);
  for (int r = 0; r < rois.rows; ++r) {
    EXPECT_NEAR(det.scores.at<float>(r, 0), 1.0 / 8, 1e-5);
    EXPECT_NEAR(det.scores.at<float>(r, 1), 2.0 / 8, 1e-5);
    EXPECT_NEAR(det.scores.at<float>(r, 2), 5.0 / 8, 1e-5);
    // From blob pixels back to image pixels by dividing by the scale, before the deltas are
    // applied.
    const float x1 = rois.at<float>(r, 1) / 2, y1 = rois.at<float>(r, 2) / 2;
    const float x2 = rois.at<float>(r, 3) / 2, y2 = rois.at<float>(r, 4) / 2;
    // The side counts both end pixels, but the decoded corners are centre plus or minus half a
    // side. So a box from 10 to 29 has w = 20 and cx = 20, and with zero deltas it decodes to 10
    // and 30, not 29.
    const float w = x2 - x1 + 1, h = y2 - y1 + 1, cx = x1 + w / 2, cy = y1 + h / 2;
    // The last pixel of the 400 x 300 image is (399, 299); the proposals near the border would
    // otherwise decode to corners outside it.
    auto clipx = [](float v) { return std::clamp(v, 0.0f, 399.0f); };
    auto clipy = [](float v) { return std::clamp(v, 0.0f, 299.0f); };
    // One row per class, each x1, y1, x2, y2. The half width of class 1 is a full w because its
    // width doubles, and the half height of class 2 is h / 4 because its height halves.
    const float expected[12] = {
        clipx(cx - w / 2), clipy(cy - h / 2), clipx(cx + w / 2), clipy(cy + h / 2),
        clipx(cx + 0.1f * w - w), clipy(cy - 0.2f * h - h / 2), clipx(cx + 0.1f * w + w), clipy(cy - 0.2f * h + h / 2),
        clipx(cx - 0.5f * w - w / 2), clipy(cy + 0.5f * h - h / 4), clipx(cx - 0.5f * w + w / 2), clipy(cy + 0.5f * h + h / 4)};
    for (int c = 0; c < 12; ++c) EXPECT_NEAR(det.boxes.at<float>(r, c), expected[c], 1e-3) << "row " << r << " col " << c;
  }
}

// ------------------------------------------------------------ decoding pieces

TEST(BboxTransform, AppliesCentreAndSizeDeltasPerClass) {
  const cv::Mat boxes = (cv::Mat_<float>(1, 4) << 10, 20, 29, 59);  // w 20, h 40, centre (20, 40)
  const cv::Mat deltas = (cv::Mat_<float>(1, 8) << 0, 0, 0, 0, 0.5f, -0.25f, std::log(2.0f), 0);
  const cv::Mat out = bbox_transform_inv(boxes, deltas);
  // Class 1 has its centre at 20 + 0.5 * 20 = 30 and 40 - 0.25 * 40 = 30, width 20 * 2 = 40 and
  // height 40, hence 10, 10, 50, 50. Class 0 has zero deltas, yet its far corner goes from (29,
  // 59) to (30, 60), as the side includes both end pixels.
  const cv::Mat expected = (cv::Mat_<float>(1, 8) << 10, 20, 30, 60, 10, 10, 50, 50);
  EXPECT_LT(cv::norm(out, expected, cv::NORM_INF), 1e-4);
}

TEST(ClipBoxes, ClampsEveryClassToTheImage) {
  cv::Mat boxes = (cv::Mat_<float>(1, 8) << -5, -1, 120, 90, 3, 4, 99, 49);
  // Height comes before width, and the boxes are changed in place. With 50 rows and 100 columns, x
  // is held to 0..99 and y to 0..49; the second class already touches both upper limits and must
  // stay as it is.
  clip_boxes(boxes, 50, 100);
  const cv::Mat expected = (cv::Mat_<float>(1, 8) << 0, 0, 99, 49, 3, 4, 99, 49);
  EXPECT_EQ(cv::norm(boxes, expected, cv::NORM_INF), 0.0);
}

struct scale_case {
  std::string what;
  int h, w;
  double scale;
};
void PrintTo(const scale_case& c, std::ostream* os) { *os << c.what; }

class ImageScale : public ::testing::TestWithParam<scale_case> {};

TEST_P(ImageScale, ShorterSideTo600UnlessLongerPasses1000) {
  EXPECT_DOUBLE_EQ(image_scale(GetParam().h, GetParam().w), GetParam().scale);
}

// The factor is 600 over the shorter side unless that takes the longer side past 1000. For 500 x
// 900 it would be 1.2 and give 1080, so 1000 / 900 is used instead. For 100 x 1000 a factor of 6
// would give 6000, so the cap leaves 1.0. Reaching exactly 1000 is not yet too long.
INSTANTIATE_TEST_SUITE_P(Rules, ImageScale,
                         ::testing::Values(scale_case{"already 600", 600, 800, 1.0},
                                           scale_case{"small image grows", 300, 400, 2.0},
                                           scale_case{"portrait", 800, 600, 1.0},
                                           scale_case{"long image capped", 500, 900, 1000.0 / 900},
                                           scale_case{"rounding to 1000 is allowed", 600, 1000, 1.0},
                                           scale_case{"very long", 100, 1000, 1.0}),
                         case_name{});

TEST(ImageBlob, SubtractsTheMeansPerChannelAndScales) {
  const image im = random_image(40, 30, 4);
  const cv::Mat blob = image_blob(im, 1.0);
  // The blob is laid out as batch, channel, row, column, so within one channel the pixel (y, x)
  // lies at y * 40 + x. Channel c is compared with channel c of the image: the channel order is
  // kept.
  ASSERT_EQ(blob.size[1], 3);
  ASSERT_EQ(blob.size[2], 30);
  ASSERT_EQ(blob.size[3], 40);
  for (int c = 0; c < 3; ++c)
    for (auto [y, x] : {std::pair{0, 0}, std::pair{29, 39}, std::pair{12, 7}})
      EXPECT_NEAR(blob.ptr<float>(0, c)[y * 40 + x], im.at<cv::Vec3b>(y, x)[c] - fast_rcnn_config::PIXEL_MEANS[c], 1e-4);

  // 30 * 2.5 = 75 rows and 40 * 2.5 = 100 columns.
  const cv::Mat big = image_blob(im, 2.5);
  EXPECT_EQ(big.size[2], 75);
  EXPECT_EQ(big.size[3], 100);
  // Subtracting the means before or after a bilinear resize is the same.
  cv::Mat f, resized;
  // Converted to float before resizing, as 8-bit interpolation would round to whole values and
  // miss the tolerance. Bilinear weights sum to 1, so a constant mean passes through the resize
  // unchanged.
  im.convertTo(f, CV_32F);
  cv::resize(f, resized, cv::Size(100, 75), 0, 0, cv::INTER_LINEAR);
  EXPECT_NEAR(big.ptr<float>(0, 1)[40 * 100 + 50], resized.at<cv::Vec3f>(40, 50)[1] - fast_rcnn_config::PIXEL_MEANS[1], 1e-3);
}

// Every proposal of an image whose side is under the smallest proposal
// side is dropped: the forward pass returns no region and im_detect the
// R = 0 arrays of the documented widths; the net keeps working.
TEST_F(TinyNet, AnImageWithoutProposalsGivesNoRegions) {
  caffe::Net net(files->prototxt, files->caffemodel, caffe::TEST);
  // Enlarging the image does not help it: the smallest side is multiplied by the same scale. A 15
  // x 15 image becomes 600 x 600 at scale 40, but a proposal clipped to it still measures at most
  // 15 image pixels.
  for (const cv::Size size : {cv::Size(40, 12), cv::Size(1, 1), cv::Size(15, 15)}) {
    const im_detect_result det = im_detect(net, random_image(size.width, size.height, 4));
    EXPECT_EQ(det.scores.size(), cv::Size(3, 0)) << size;
    EXPECT_EQ(det.boxes.size(), cv::Size(12, 0)) << size;
  }
  // The same net object, after three passes without regions, must still find proposals in an
  // ordinary image.
  EXPECT_GT(im_detect(net, random_image(160, 120, 1)).scores.rows, 0);
}

TEST_F(TinyNet, ImDetectRefusesImagesOfAnotherKind) {
  caffe::Net net(files->prototxt, files->caffemodel, caffe::TEST);
  // An empty image, then a single-channel one; both are reported as a bad argument, not as a
  // failure of the network.
  EXPECT_THROW(im_detect(net, image()), std::invalid_argument);
  EXPECT_THROW(im_detect(net, image(20, 20, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
}

// ------------------------------------------------------------ bad input

struct bad_case {
  std::string what;
  // Makes the definition and weights texts of a broken network from the good ones.
  std::function<void(std::string& def, std::string& weights)> spoil;
  std::vector<std::string> message;  // parts the error must hold ("DEF"/"NET" = the file names)
};
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.what; }

// Deriving from TinyNet gives this suite its own good network to start from, while
// WithParamInterface adds the parameter.
class BadNetwork : public TinyNet, public ::testing::WithParamInterface<bad_case> {};

TEST_P(BadNetwork, IsAClearErrorNamingTheFile) {
  const auto& c = GetParam();
  // Copies of the good texts, so a case can spoil them without touching the shared files that
  // later cases read.
  std::string def = read_all(files->prototxt), weights = read_all(files->caffemodel);
  c.spoil(def, weights);
  const std::string def_path = dir() + "/bad.prototxt", net_path = dir() + "/bad.caffemodel";
  // All cases write to the same two paths. Without the removal, a case with a missing file would
  // find the one left by the case before it.
  fs::remove(def_path);
  fs::remove(net_path);
  // The text "<missing>" is a marker set by a case, not file content: it leaves the file
  // unwritten.
  if (def != "<missing>") write_text(def_path, def);
  if (weights != "<missing>") write_text(net_path, weights);
  try {
    caffe::Net net(def_path, net_path, caffe::TEST);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Taken by value because the placeholders are replaced by the real paths, which are known only
    // once the suite's folder exists.
    for (std::string part : c.message) {
      if (part == "DEF") part = def_path;
      if (part == "NET") part = net_path;
      EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

// Replaces the first occurrence only, so a case that means a later layer must include enough of
// the surrounding text to single it out. If the text is not found, the ASSERT marks the test as
// failed, but it returns from this function alone and the caller goes on with the text unchanged.
void replace(std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// Some cases depend on details of their text. Empty weights parse as a network with no layers, so
// the complaint is about conv1 and not about the format. The NUL case passes the length 14 (the
// NUL, a space and 12 characters), since a plain literal would end at the NUL. In the layer type,
// \000 and \033 are octal escapes left for the definition's reader to decode, and the message
// shows them as \x00 and \x1b.
INSTANTIATE_TEST_SUITE_P(
    Files, BadNetwork,
    ::testing::Values(
        bad_case{"missing definition", [](std::string& d, std::string&) { d = "<missing>"; }, {"DEF", "does not exist"}},
        bad_case{"missing weights", [](std::string&, std::string& w) { w = "<missing>"; }, {"NET", "does not exist"}},
        bad_case{"garbage definition", [](std::string& d, std::string&) { d = "\x89PNG\r\n\x1a\n@@@ not a net {{"; }, {"DEF", "malformed at line"}},
        bad_case{"unclosed layer", [](std::string& d, std::string&) { d.resize(d.size() - 3); }, {"DEF", "malformed"}},
        bad_case{"truncated weights", [](std::string&, std::string& w) { w.resize(w.size() / 2); }, {"NET", "truncated"}},
        bad_case{"weights cut after one byte", [](std::string&, std::string& w) { w.resize(1); }, {"NET", "malformed"}},
        bad_case{"text as weights", [](std::string& d, std::string& w) { w = d; }, {"NET", "malformed"}},
        bad_case{"empty weights", [](std::string&, std::string& w) { w.clear(); }, {"NET", "no weights for layer 'conv1'"}},
        bad_case{"other python layer",
                 [](std::string& d, std::string&) { replace(d, "module: 'rpn.proposal_layer'", "module: 'roi_data_layer.layer'"); },
                 {"DEF", "layer 'proposal'", "module 'roi_data_layer.layer'", "class 'ProposalLayer'"}},
        bad_case{"no bbox_pred", [](std::string& d, std::string&) { replace(d, "top: \"bbox_pred\"", "top: \"bbox_out\""); }, {"DEF", "'bbox_pred'"}},
        bad_case{"no rois", [](std::string& d, std::string&) { replace(d, "top: 'rois'", "top: 'regions'"); }, {"DEF", "'rois'"}},
        bad_case{"no im_info input", [](std::string& d, std::string&) { replace(d, "input: \"im_info\"", "input: \"info\""); }, {"DEF", "'im_info'"}},
        bad_case{"unknown layer type", [](std::string& d, std::string&) { replace(d, "type: \"ReLU\"", "type: \"Frobnicate\""); }, {"DEF", "NET", "cannot run"}},
        bad_case{"unknown layer type in the heads",
                 [](std::string& d, std::string&) { replace(d, "type: \"Softmax\"\n  bottom: \"cls_score\"", "type: \"Frobnicate\"\n  bottom: \"cls_score\""); },
                 {"DEF", "NET", "cannot run"}},
        bad_case{"head weights of the wrong shape",
                 [](std::string& d, std::string&) { replace(d, "top: \"cls_score\"\n  inner_product_param { num_output: 3 }", "top: \"cls_score\"\n  inner_product_param { num_output: 4 }"); },
                 {"DEF", "NET"}},
        bad_case{"weights of the wrong shape",
                 [](std::string& d, std::string&) { replace(d, "num_output: 8 ", "num_output: 9 "); }, {"DEF", "NET"}},
        bad_case{"nul byte in the definition",
                 [](std::string& d, std::string&) { replace(d, "type: \"ReLU\"", std::string("\0 type: \"ReLU\"", 14)); },
                 {"DEF", "unexpected character '\\x00'"}},
        bad_case{"escape byte in the definition",
                 [](std::string& d, std::string&) { replace(d, "type: \"ReLU\"", "\x1b[2J type: \"ReLU\""); },
                 {"DEF", "unexpected character '\\x1b'"}},
        bad_case{"control bytes in a layer type",
                 [](std::string& d, std::string&) { replace(d, "type: \"ReLU\"", "type: \"Re\\000L\\033U\""); },
                 {"DEF", "'type' value 'Re\\x00L\\x1bU' holds the control character \\x00, which a name cannot hold"}},
        bad_case{"bad param_str", [](std::string& d, std::string&) { replace(d, "'feat_stride': 16", "'feat_stride': [[["); }, {"DEF", "param_str"}}),
    case_name{});

// ------------------------------------------------------ special files

// The error of `load`, or a test failure when it takes longer than
// `seconds` (a load waiting on a FIFO or reading a device ends the test
// process instead of blocking the suite).
std::string error_within(int seconds, std::function<void()> load) {
  struct outcome {
    std::promise<std::string> error;
  };
  // Shared with the thread, which may still be inside set_value when the caller already has the
  // result and returns; its copy keeps the promise alive until then.
  auto state = std::make_shared<outcome>();
  std::future<std::string> done = state->error.get_future();
  // Detached, since a thread stuck in a blocking open or read could not be joined. The load may
  // refer to the caller's local variables: this function returns only after the load has ended,
  // and otherwise the process ends. Exceptions are turned into text here, because one leaving the
  // thread would terminate the program.
  std::thread([state, load = std::move(load)] {
    try {
      load();
      state->error.set_value("(no error)");
    } catch (const std::exception& e) {
      state->error.set_value(e.what());
    }
  }).detach();
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the load did not end within " << seconds << " s";
    // _Exit does not flush the standard streams, so the failure just reported would be lost
    // without this. It also skips static destructors, which could clash with the load still
    // running.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return done.get();
}

struct special_case {
  std::string what;
  bool definition;  // the definition file is the special one, else the weights file
  // Puts the special file at the path (the good file of that kind is `good`).
  std::function<void(const fs::path& at, const std::string& good)> make;
  network_file_limits limits;
  std::string problem;
};
void PrintTo(const special_case& c, std::ostream* os) { *os << c.what; }

class SpecialNetworkFile : public TinyNet, public ::testing::WithParamInterface<special_case> {};

TEST_P(SpecialNetworkFile, IsRefusedNamingTheFileWithoutWaitingOrReading) {
  const auto& c = GetParam();
  const fs::path at = fs::path(dir()) / (c.definition ? "special.prototxt" : "special.caffemodel");
  // remove_all also deletes the folder left by an earlier case, and it removes a symbolic link
  // itself without following it, so the link to "/" costs nothing but the link.
  fs::remove_all(at);
  // The target of an earlier FIFO link has to go as well, or the dangling link would point to
  // something.
  fs::remove_all(at.string() + ".target");
  c.make(at, c.definition ? files->prototxt : files->caffemodel);
  // Only one of the two files is special; the other is the good one, so the error can come from
  // nothing else.
  const std::string def = c.definition ? at.string() : files->prototxt;
  const std::string net = c.definition ? files->caffemodel : at.string();
  const std::string error = error_within(20, [&] {
    caffe::Net loaded(def, net, caffe::TEST, network_backend::automatic, network_precision::fp32, c.limits);
  });
  const std::string kind = c.definition ? "network definition file '" : "weights file '";
  // The message must name the kind of file as well as its path, so that a mix-up of the two files
  // would show.
  EXPECT_THAT(error, HasSubstr(kind + at.string() + "' "));
  EXPECT_THAT(error, HasSubstr(c.problem));
}

void make_fifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }
// The link comes first here, while create_symlink takes the target first. The target need not
// exist, which the dangling link relies on.
void link_to(const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }

std::vector<special_case> special_cases() {
  std::vector<special_case> out;
  for (bool definition : {true, false}) {
    const std::string file = definition ? "definition " : "weights ";
    // Only the limit of the file under test is lowered to 10 bytes; the other keeps its default,
    // so the good file still passes.
    network_file_limits small;
    (definition ? small.max_definition_bytes : small.max_weights_bytes) = 10;
    const auto copy = [](const fs::path& at, const std::string& good) { fs::copy_file(good, at); };
    out.push_back({file + "FIFO", definition, [](const fs::path& at, const std::string&) { make_fifo(at); },
                   {}, "cannot be read: it is a FIFO, not a regular file"});
    out.push_back({file + "link to a FIFO", definition,
                   [](const fs::path& at, const std::string&) {
                     make_fifo(at.string() + ".target");
                     link_to(at, at.string() + ".target");
                   },
                   {}, "cannot be read: it is a FIFO, not a regular file"});
    // /dev/zero has no end, so a loader that read until the end of the file would never finish;
    // error_within would then stop the process.
    out.push_back({file + "link to dev zero", definition,
                   [](const fs::path& at, const std::string&) { link_to(at, "/dev/zero"); }, {},
                   "cannot be read: it is a character device, not a regular file"});
    out.push_back({file + "folder", definition,
                   [](const fs::path& at, const std::string&) { fs::create_directory(at); }, {},
                   "cannot be read: it is a folder, not a regular file"});
    out.push_back({file + "link to a folder", definition,
                   [](const fs::path& at, const std::string&) { link_to(at, "/"); }, {},
                   "cannot be read: it is a folder, not a regular file"});
    out.push_back({file + "larger than the limit", definition, copy, small,
                   std::string("is larger than the limit of 10 bytes (") +
                       (definition ? "OD_PRED_MAX_DEFINITION_BYTES)" : "OD_PRED_MAX_WEIGHTS_BYTES)")});
    // The test has removed the ".target" path before this runs, so the link leads nowhere and is
    // reported like a file that is not there.
    out.push_back({file + "dangling link", definition,
                   [](const fs::path& at, const std::string&) { link_to(at, at.string() + ".target"); },
                   {}, "does not exist"});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, SpecialNetworkFile, ::testing::ValuesIn(special_cases()), case_name{});

TEST_F(TinyNet, LinksToRegularNetworkFilesLoad) {
  const fs::path def = fs::path(dir()) / "linked.prototxt", net = fs::path(dir()) / "linked.caffemodel";
  fs::remove(def);
  fs::remove(net);
  fs::create_symlink(files->prototxt, def);
  fs::create_symlink(files->caffemodel, net);
  // Limits of exactly the files' sizes hold them.
  network_file_limits exact;
  // The limits are inclusive: a file is refused only when it is larger, so a size equal to the
  // limit must load.
  exact.max_definition_bytes = fs::file_size(files->prototxt);
  exact.max_weights_bytes = fs::file_size(files->caffemodel);
  caffe::Net loaded(def.string(), net.string(), caffe::TEST, network_backend::automatic, network_precision::fp32, exact);
  EXPECT_EQ(loaded.num_classes(), 3);
}

TEST(NetworkFileLimits, ComeFromTheEnvironment) {
  ::unsetenv(max_definition_bytes_variable);
  ::unsetenv(max_weights_bytes_variable);
  // Both variables are unset first, so that values from the shell running the tests cannot hide
  // the defaults.
  EXPECT_EQ(network_file_limits_from_environment().max_definition_bytes, default_max_definition_bytes);
  EXPECT_EQ(network_file_limits_from_environment().max_weights_bytes, default_max_weights_bytes);
  ::setenv(max_definition_bytes_variable, "123", 1);
  ::setenv(max_weights_bytes_variable, "456", 1);
  EXPECT_EQ(network_file_limits_from_environment().max_definition_bytes, 123u);
  EXPECT_EQ(network_file_limits_from_environment().max_weights_bytes, 456u);
  ::setenv(max_weights_bytes_variable, "4G", 1);
  // A number with a unit suffix is refused instead of being read as 4, and the message quotes the
  // variable with its value. The call is wrapped in a lambda because ThrowsMessage needs something
  // it can invoke itself. Both variables are unset afterwards, as the environment is shared by
  // later tests in the process.
  EXPECT_THAT([] { network_file_limits_from_environment(); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("OD_PRED_MAX_WEIGHTS_BYTES='4G'")));
  ::unsetenv(max_definition_bytes_variable);
  ::unsetenv(max_weights_bytes_variable);
}

TEST(CaffeNet, OnlyTheTestPhaseIsSupported) {
  // Neither path is created by the tests. A missing file is reported as a std::runtime_error, so
  // std::invalid_argument here means that the phase is refused before the files are looked at.
  EXPECT_THROW(caffe::Net("a", "b", caffe::TRAIN), std::invalid_argument);
}

}  // namespace
}  // namespace odp
