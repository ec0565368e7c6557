// The weights of the layers oneDNN runs, read straight from the weights
// file: every form Caffe writes a blob's values in, the faults of a blob
// named, and whole networks loaded so giving exactly what the network
// built from OpenCV's loaded layers gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "network/caffe_net.h"
#include "network/files/net_definition.h"
#include "network/files/weights_blobs.h"
#include "network/files/weights_file.h"
#include "network/onednn/dnnl_net.h"
#include "temp_folder.h"
#include "testkit/caffemodel_writer.h"
#include "testkit/classic_net.h"

namespace odp {
namespace {

using ::testing::HasSubstr;

// ---- the wire format, written by hand for the forms the project's writer
// does not make

std::string varint(std::uint64_t v) {
  // Seven bits go out per byte, lowest first, and the high bit says another byte follows: 300
  // gives 0xAC 0x02. The loop tests at its end so that 0 still makes one byte.
  std::string out;
  do {
    const auto low = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
    out += static_cast<char>(v ? (low | 0x80) : low);
  } while (v);
  return out;
}

// The wire type fills the low three bits and the field number the bits above. Field 100 of type 2
// is 802, which as a varint is the two bytes 0xA2 0x06.
std::string key(std::uint32_t field, std::uint32_t type) { return varint(std::uint64_t{field} << 3 | type); }

// Wire type 2 puts the payload's length in bytes before it. Strings, nested messages and packed
// numbers share this form, so calls nest from the inside out, each length counting finished bytes.
std::string delimited(std::uint32_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}

// Copies the floats in the machine's own byte order, which matches the wire on a little-endian
// processor. The empty case skips memcpy, since an empty vector's data pointer may be null.
std::string float_bytes(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// One record of field 5 for the whole run. A blob may hold several such runs, whose values follow
// one another.
std::string packed(const std::vector<float>& v) { return delimited(5, float_bytes(v)); }

// One record per value with wire type 5 (four bytes): the key 0x2D and then the float, five bytes
// a value.
std::string unpacked(const std::vector<float>& v) {
  std::string out;
  for (float f : v) out += key(5, 5) + float_bytes({f});
  return out;
}

// The dims are packed varints in field 1 of a message that is itself field 7 of the blob. {2, 3}
// gives 3A 04 0A 02 02 03.
std::string shape_field(const std::vector<std::int64_t>& dims) {
  std::string d;
  for (auto x : dims) d += varint(static_cast<std::uint64_t>(x));
  return delimited(7, delimited(1, d));
}

// The older form of a shape: four separate varint fields, 1 to 4, in place of the nested shape
// message. It has exactly four dims, so smaller shapes are padded with leading ones.
std::string legacy_dims(int n, int c, int h, int w) {
  return key(1, 0) + varint(n) + key(2, 0) + varint(c) + key(3, 0) + varint(h) + key(4, 0) + varint(w);
}

// A new-style layer entry (NetParameter field 100) of these blob messages.
std::string layer_entry(const std::string& name, const std::string& type, const std::vector<std::string>& blobs) {
  // Field 7 here is a blob of the layer, while field 7 inside a blob is its shape. The numbers
  // agree but belong to different messages.
  std::string l = delimited(1, name) + delimited(2, type);
  for (const auto& b : blobs) l += delimited(7, b);
  return delimited(100, l);
}

// Steps of 0.5 are exact in a float at the sizes used here, up to 3 << 20 values, so each value is
// distinct and a misplaced or repeated one shows up in an exact comparison.
std::vector<float> counting(int n, float from = 1) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = from + 0.5f * static_cast<float>(i);
  return v;
}

// Reads the size array rather than rows and cols, which are both -1 for a matrix of more than two
// dims.
std::vector<int> dims_of(const cv::Mat& m) { return std::vector<int>(m.size.p, m.size.p + m.dims); }

// Walks total() floats from the first element, so the matrix must be CV_32F and continuous.
std::vector<float> values_of(const cv::Mat& m) {
  const float* p = m.ptr<float>();
  return std::vector<float>(p, p + m.total());
}

// ---- read_blobs

struct form_case {
  // Used in the trace of a failure, to tell which form went wrong.
  const char* name;
  std::string blob;
  // The dims the matrix must come out with, not always those written: a shape of {6} is expected
  // back as 1 x 6.
  std::vector<int> dims;
};

TEST(ReadBlobs, GivesTheValuesInEveryFormCaffeWritesThem) {
  // The values 1, 1.5, 2 up to 3.5, in file order. The case made of runs splits them 2 + 1 + 3, so
  // they come out in order only if packed and single records are joined as they appear.
  const std::vector<float> v = counting(6);
  const std::vector<form_case> cases = {
      {"packed", shape_field({2, 3}) + packed(v), {2, 3}},
      {"shape_after_the_values", packed(v) + shape_field({2, 3}), {2, 3}},
      {"unpacked", shape_field({2, 3}) + unpacked(v), {2, 3}},
      {"two_packed_runs_and_single_values",
       shape_field({3, 2}) + packed({v[0], v[1]}) + unpacked({v[2]}) + packed({v[3], v[4], v[5]}), {3, 2}},
      {"legacy_dims", legacy_dims(1, 1, 2, 3) + packed(v), {1, 1, 2, 3}},
      {"one_dim", shape_field({6}) + packed(v), {1, 6}},
      {"four_dims", shape_field({3, 2, 1, 1}) + packed(v), {3, 2, 1, 1}},
  };
  for (const auto& c : cases) {
    // Names of 1 to 4 bytes put the values at every offset from a multiple of 4.
    for (const std::string name : {"a", "ab", "abc", "abcd"}) {
      SCOPED_TRACE(std::string(c.name) + " after a name of " + std::to_string(name.size()));
      // The blob under test comes second, after a blob of one value, so the reader must keep the
      // two blobs' values and shapes apart.
      const std::string bytes = delimited(1, "net") + layer_entry(name, "InnerProduct", {shape_field({1}) + packed({7}), c.blob});
      const std::vector<weights_layer> entries = weights_layers(bytes, "w.caffemodel");
      ASSERT_EQ(entries.size(), 1u);
      // This is the question to ask before read_blobs, which throws for a layer where the answer
      // is false.
      ASSERT_TRUE(blobs_in_float_data(bytes, entries[0], "w.caffemodel"));
      const std::vector<cv::Mat> blobs = read_blobs(bytes, entries[0], "w.caffemodel");
      ASSERT_EQ(blobs.size(), 2u);
      EXPECT_EQ(values_of(blobs[0]), std::vector<float>{7});
      EXPECT_EQ(dims_of(blobs[1]), c.dims);
      EXPECT_EQ(blobs[1].type(), CV_32F);
      EXPECT_TRUE(blobs[1].isContinuous());
      // The values sit at shifting offsets in the file, so a matrix that merely pointed into the
      // bytes would miss this alignment for some of the names.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blobs[1].data) % 16, 0u) << "owned, aligned storage";
      EXPECT_EQ(values_of(blobs[1]), v);
    }
  }
}

// The first blob of each layer is sound and the second is not, so the message must say blob 2,
// counting from one. Both too few and too many values are refused.
TEST(ReadBlobs, ValuesThatDoNotFillTheShapeNameTheFileLayerAndBlob) {
  struct bad_case {
    const char* name;
    std::string blob;
    const char* says;
  };
  // The count spans all records of a blob: six packed values and one single value make 7. For the
  // older dims 2 x 1 x 1 x 4 wants 8. Two dims of 2^40 multiply to 2^80, more than 64 bits hold,
  // so the dim itself has to be refused rather than a wrapped product compared.
  const bad_case cases[] = {
      {"one_short", shape_field({2, 3}) + packed(counting(5)), "it holds 5 values, its shape 2 x 3 wants 6"},
      {"one_over", shape_field({2, 3}) + packed(counting(6)) + unpacked({1}), "it holds 7 values, its shape 2 x 3 wants 6"},
      {"none", shape_field({2, 3}), "it holds 0 values, its shape 2 x 3 wants 6"},
      {"legacy_dims_short", legacy_dims(2, 1, 1, 4) + packed(counting(4)), "it holds 4 values, its shape 2 x 1 x 1 x 4 wants 8"},
      {"dims_overflowing", shape_field({1LL << 40, 1LL << 40}) + packed(counting(2)), "a dim out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = layer_entry("conv1", "Convolution", {shape_field({2}) + packed({1, 2}), c.blob});
    const std::vector<weights_layer> entries = weights_layers(bytes, "w.caffemodel");
    ASSERT_EQ(entries.size(), 1u);
    try {
      read_blobs(bytes, entries[0], "w.caffemodel");
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const weights_read_error& e) {
      // Only a weights_read_error is caught, so another type of exception fails the test too.
      EXPECT_THAT(e.what(), HasSubstr("weights file 'w.caffemodel': layer 'conv1', blob 2: "));
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
}

TEST(ReadBlobs, ValuesInAnotherFormAreNotReadHere) {
  // Sixteen bytes in field 8 make two 8-byte values for a shape of 2. The other blob carries its
  // bytes in field 12 with a number in field 10. Neither has anything in field 5, the one read
  // here.
  const std::string doubles = shape_field({2}) + delimited(8, std::string(16, '\0'));
  const std::string raw = shape_field({2}) + key(10, 0) + varint(1) + delimited(12, std::string(4, '\0'));
  for (const std::string& blob : {doubles, raw}) {
    // The first blob is in the plain form, so one blob in another form is enough to turn the
    // answer for the whole layer to false.
    const std::string bytes = layer_entry("fc", "InnerProduct", {shape_field({1}) + packed({1}), blob});
    const std::vector<weights_layer> entries = weights_layers(bytes, "w.caffemodel");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(blobs_in_float_data(bytes, entries[0], "w.caffemodel"));
    EXPECT_THROW(read_blobs(bytes, entries[0], "w.caffemodel"), weights_read_error);
  }
  // The same layer without the odd blob answers true, which shows that the blob made the
  // difference above. The temporary list of entries lives to the end of the full expression, long
  // enough for its element to be passed on.
  const std::string plain = layer_entry("fc", "InnerProduct", {shape_field({1}) + packed({1})});
  EXPECT_TRUE(blobs_in_float_data(plain, weights_layers(plain, "w")[0], "w"));
}

// The pages let go of come back from the file: the mapping reads the same
// after, and a second read gives the same values.
TEST(ReadBlobs, PagesLetGoOfAMappingComeBackFromTheFile) {
  testing_support::temp_folder tmp;
  const std::string path = (tmp.path() / "w.caffemodel").string();
  // 3 << 20 floats of 4 bytes are 12 MB, shaped below as 3 x 1048576.
  const std::vector<float> v = counting(3 << 20, -1);  // 12 MB: more than one slice of copying
  const std::string bytes = delimited(1, "n") + layer_entry("fc", "InnerProduct", {shape_field({3, 1 << 20}) + packed(v)});
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is opened for mapping.
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A read-only private mapping has no changed pages of its own, so a page let go is read from the
  // file again at the next touch. Memory without a file behind it would come back as zeros. The
  // mapping outlives the descriptor, which can be closed at once.
  void* p = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view mapped(static_cast<const char*>(p), bytes.size());
  const weights_layer entry = weights_layers(mapped, path).at(0);
  // The entry is used for both reads, so it must still fit the mapping after the first has let
  // pages go.
  const cv::Mat first = read_blobs(mapped, entry, path, pages_read::let_go).at(0);
  EXPECT_EQ(values_of(first), v);
  // Compares the whole mapping, headers and names included, since pages are let go whole and may
  // hold bytes next to the values.
  EXPECT_EQ(mapped, bytes);
  EXPECT_EQ(values_of(read_blobs(mapped, entry, path, pages_read::let_go).at(0)), v);
  ::munmap(p, bytes.size());
}

// ---- whole networks

caffe::net_outputs forward(caffe::Net& net, const cv::Mat& blob) {
  // Height, width and a scale of 1, taken from a blob laid out as batch, channels, height, width:
  // a 120 x 160 input gives {120, 160, 1}.
  const float info[3] = {static_cast<float>(blob.size[2]), static_cast<float>(blob.size[3]), 1.0f};
  return net.forward(blob, info);
}

// The generator is seeded on each call, so equal arguments give equal blobs. Height comes before
// width, the other way round from cv::Size.
cv::Mat random_blob(int h, int w, int seed) {
  cv::Mat blob(std::vector<int>{1, 3, h, w}, CV_32F);
  cv::RNG(seed).fill(blob, cv::RNG::UNIFORM, -1.0, 1.0);
  return blob;
}

// The largest difference must be exactly 0, with no tolerance. Sizes are checked first because
// cv::norm throws on matrices of different sizes, and two matrices without rows count as the same.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_same(const cv::Mat& a, const cv::Mat& b, const char* what) {
  ASSERT_EQ(a.rows, b.rows) << what;
  ASSERT_EQ(a.cols, b.cols) << what;
  if (a.rows == 0) return;
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0) << what;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The tiny network with every kind of layer oneDNN runs that has weights
// besides convolutions and inner products: BatchNorm and Scale after conv2
// (folded into it), a PReLU after conv3, and conv4's map upsampled by a
// bilinear Deconvolution and pooled back before the 1 x 1 convolution the
// proposals and the regions read.
net_files all_weighted_kinds(const std::string& dir, bool with_deconvolution_weights) {
  // The weights and the definition come from one shape, and the edits below must keep the two in
  // step: each layer with weights added to the text gets an entry of the same name in w.
  const classic_net_shape shape = tiny_net_shape(3);
  std::vector<layer_weights> w = classic_net_weights(shape, 7);
  std::string def = classic_net_prototxt(shape);
  // Changes the first match only, and throws when there is none. Otherwise a change in the text of
  // the tiny network would leave a layer out and the tests would pass without covering it.
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = def.find(from);
    if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in the tiny network");
    def.replace(at, from.size(), to);
  };
  // Both layers work in place on conv2 and stand before relu_conv2, so the order is convolution,
  // BatchNorm, Scale, ReLU. The replacement ends with the text it matched, which keeps the ReLU
  // entry whole.
  replace("layer {\n  name: \"relu_conv2\"",
          "layer {\n  name: \"bn_conv2\"\n  type: \"BatchNorm\"\n  bottom: \"conv2\"\n  top: \"conv2\"\n"
          "  batch_norm_param { use_global_stats: true }\n}\n"
          "layer {\n  name: \"scale_conv2\"\n  type: \"Scale\"\n  bottom: \"conv2\"\n  top: \"conv2\"\n"
          "  scale_param { bias_term: true }\n}\nlayer {\n  name: \"relu_conv2\"");
  replace("name: \"relu_conv3\"\n  type: \"ReLU\"", "name: \"relu_conv3\"\n  type: \"PReLU\"");
  // Kernel 4, stride 2 and pad 1 double a side, and the pooling halves it again: 10 becomes 2 * 9
  // + 4 - 2 = 20, then 10. The map keeps the size the proposals and regions expect. With 32 groups
  // for 32 outputs each channel has its own filter.
  replace("layer {\n  name: \"rpn_conv/3x3\"",
          "layer {\n  name: \"up4\"\n  type: \"Deconvolution\"\n  bottom: \"conv4\"\n  top: \"up4\"\n"
          "  convolution_param { num_output: 32 kernel_size: 4 stride: 2 pad: 1 group: 32 bias_term: false }\n}\n"
          "layer {\n  name: \"down4\"\n  type: \"Pooling\"\n  bottom: \"up4\"\n  top: \"down4\"\n"
          "  pooling_param { pool: MAX kernel_size: 2 stride: 2 }\n}\n"
          "layer {\n  name: \"convf\"\n  type: \"Convolution\"\n  bottom: \"down4\"\n  top: \"convf\"\n"
          "  convolution_param { num_output: 32 kernel_size: 1 }\n}\n"
          "layer {\n  name: \"rpn_conv/3x3\"");
  // The two readers of conv4 move to convf. Without this the added layers would feed nothing, and
  // wrong weights in them would not show in the outputs.
  replace("bottom: \"conv4\"\n  top: \"rpn_conv/3x3\"", "bottom: \"convf\"\n  top: \"rpn_conv/3x3\"");
  replace("bottom: \"conv4\"\n  bottom: \"rois\"", "bottom: \"convf\"\n  bottom: \"rois\"");
  // A fixed seed, with draws in the order of the statements, gives the same weights each run. A
  // draw added in the middle changes those after it.
  cv::RNG rng(11);
  const auto values = [&](int n, double from, double to) {
    weight_blob b{{n}, std::vector<float>(static_cast<std::size_t>(n))};
    for (float& v : b.data) v = static_cast<float>(rng.uniform(from, to));
    return b;
  };
  // Mean, variance and a scale factor for 16 channels. Caffe divides the stored mean and variance
  // by the factor, so 1 leaves them as they are. The variances stay well above zero.
  w.push_back({"bn_conv2", "BatchNorm", {values(16, -0.2, 0.2), values(16, 0.5, 2.0), weight_blob{{1}, {1.0f}}}});
  w.push_back({"scale_conv2", "Scale", {values(16, 0.5, 1.5), values(16, -0.1, 0.1)}});
  // One slope for each of 16 channels, none of them zero, because a slope of zero would act like
  // the ReLU it replaced.
  w.push_back({"relu_conv3", "PReLU", {values(16, 0.05, 0.3)}});
  // The definition keeps up4 either way, so leaving its weights out makes a pair of files that
  // must be refused.
  if (with_deconvolution_weights) w.push_back({"up4", "Deconvolution", {bilinear_upsampling_weights(32, 4)}});
  weight_blob fw{{32, 32, 1, 1}, std::vector<float>(32 * 32)}, fb = values(32, -0.05, 0.05);
  for (float& v : fw.data) v = static_cast<float>(rng.gaussian(0.25));
  w.push_back({"convf", "Convolution", {std::move(fw), std::move(fb)}});
  const net_files f{dir + "/all_kinds.prototxt", dir + "/all_kinds.caffemodel"};
  std::ofstream(f.prototxt) << def;
  write_caffemodel(f.caffemodel, "all_kinds", w);
  return f;
}

// An overload, not a default argument, because load_case holds a pointer to a function of one
// argument and a default does not change a function's type.
net_files all_weighted_kinds(const std::string& dir) { return all_weighted_kinds(dir, true); }

struct load_case {
  const char* name;
  // Writes a network's two files into the folder and gives their paths, so each case makes its
  // files only when it runs.
  net_files (*files)(const std::string& dir);
  network_precision precision;
};

net_files tiny_files(const std::string& dir) {
  const classic_net_shape s = tiny_net_shape(3);
  return write_classic_net(s, classic_net_weights(s, 3), dir);
}

net_files resnet_like_files(const std::string& dir) {
  const classic_net_shape s = resnet_like_net_shape();
  return write_classic_net(s, classic_net_weights(s, 3), dir);
}

class WeightsFromFile : public ::testing::TestWithParam<load_case> {};

// The network loaded with its weights read from the file against oneDNN's
// network built from OpenCV's layers loaded whole: the same proposals,
// probabilities and deltas to the bit.
TEST_P(WeightsFromFile, GiveExactlyWhatTheNetworkOnOpenCVsLoadedLayersGives) {
  const load_case& c = GetParam();
  // Checked before any file is written or network built, and a skip leaves the test here.
  if (c.precision == network_precision::bf16 && !onednn::processor_has_bf16())
    GTEST_SKIP() << "no AVX512_BF16 on this processor";
  testing_support::temp_folder tmp;
  const net_files f = c.files(tmp.path().string());
  caffe::Net direct(f.prototxt, f.caffemodel, caffe::TEST, network_backend::automatic, c.precision);
  // Both must hold for the comparison to mean anything: the automatic backend has to have chosen
  // oneDNN, and the weights have to have come from the file.
  ASSERT_TRUE(direct.runs_on_onednn());
  ASSERT_TRUE(direct.weights_read_from_file());

  const net_decl def = scan_net_definition(read_text(f.prototxt), f.prototxt);
  cv::dnn::Net opencv = cv::dnn::readNetFromCaffe(f.prototxt, f.caffemodel);
  // The result is a variant, so the network is checked for before std::get, which would throw on
  // another alternative. The layer that writes rois is looked up in the definition, not named by
  // hand.
  auto made = onednn::dnnl_net::make(def, opencv, opencv, def.producer("rois")->name, c.precision);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<onednn::dnnl_net>>(made));
  // The variant still owns the network, so it must stay alive as long as this reference is used.
  onednn::dnnl_net& loaded = *std::get<std::unique_ptr<onednn::dnnl_net>>(made);

  caffe::set_mode_cpu();
  int rows = 0;
  // Goes to a second size and back to the first, so anything kept from one pass to the next has to
  // follow the input. The blob is seeded with the width, so the first and third inputs are
  // identical.
  for (const cv::Size size : {cv::Size(160, 120), cv::Size(97, 131), cv::Size(160, 120)}) {
    SCOPED_TRACE(testing::Message() << "input " << size);
    const cv::Mat blob = random_blob(size.height, size.width, size.width);
    const caffe::net_outputs got = forward(direct, blob);
    const float info[3] = {static_cast<float>(size.height), static_cast<float>(size.width), 1.0f};
    const onednn::detection_rows want = loaded.forward(blob, info, cv::getNumThreads());
    expect_same(got.rois, want.rois, "rois");
    expect_same(got.cls_prob, want.cls_prob, "cls_prob");
    expect_same(got.bbox_pred, want.bbox_pred, "bbox_pred");
    rows += want.rois.rows;
  }
  // expect_same accepts two empty results, so without a row in any pass the test would have
  // compared nothing.
  EXPECT_GT(rows, 0);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Nets, WeightsFromFile,
    ::testing::Values(load_case{"tiny", tiny_files, network_precision::fp32},
                      load_case{"resnet_like_heads", resnet_like_files, network_precision::fp32},
                      load_case{"all_weighted_kinds", all_weighted_kinds, network_precision::fp32},
                      load_case{"tiny_bf16", tiny_files, network_precision::bf16},
                      load_case{"all_weighted_kinds_bf16", all_weighted_kinds, network_precision::bf16}),
    [](const auto& info) { return std::string(info.param.name); });

// The tiny network's weights file with one layer's entry written in
// another form, appended after the others (protobuf reads a message
// written in parts as one).
std::string with_entry(const std::vector<layer_weights>& w, const std::string& layer, const std::string& entry) {
  // The layer's own entry is dropped first, so the file holds it once. The new one lands at the
  // end, out of the network's order, so it has to be found by name.
  std::vector<layer_weights> rest;
  for (const auto& l : w)
    if (l.name != layer) rest.push_back(l);
  return encode_caffemodel("tiny", rest) + entry;
}

TEST(WeightsFromFileForms, EveryFormOfTheValuesGivesTheSameNetwork) {
  testing_support::temp_folder tmp;
  const classic_net_shape s = tiny_net_shape(3);
  std::vector<layer_weights> w = classic_net_weights(s, 3);
  const net_files plain = write_classic_net(s, w, tmp.path().string());
  const layer_weights conv2 = weights_of(w, "conv2");
  const layer_weights fc6 = weights_of(w, "fc6");
  const auto& cw = conv2.blobs[0];
  const auto& fw = fc6.blobs[0];
  struct form {
    const char* name;
    std::string layer, entry;
  };
  // conv2 has 16 x 8 x 3 x 3 = 1152 weights, written one by one or as runs of 100 and 1052. fc6
  // has its two dims, and the single dim of its bias, padded with leading ones to four.
  const form forms[] = {
      {"conv2_unpacked", "conv2",
       layer_entry("conv2", "Convolution", {shape_field(cw.shape) + unpacked(cw.data), shape_field(conv2.blobs[1].shape) + unpacked(conv2.blobs[1].data)})},
      {"conv2_in_runs", "conv2",
       layer_entry("conv2", "Convolution",
                   {shape_field(cw.shape) + packed(std::vector<float>(cw.data.begin(), cw.data.begin() + 100)) +
                        packed(std::vector<float>(cw.data.begin() + 100, cw.data.end())),
                    shape_field(conv2.blobs[1].shape) + packed(conv2.blobs[1].data)})},
      {"fc6_legacy_dims", "fc6",
       layer_entry("fc6", "InnerProduct",
                   {legacy_dims(1, 1, static_cast<int>(fw.shape[0]), static_cast<int>(fw.shape[1])) + packed(fw.data),
                    legacy_dims(1, 1, 1, static_cast<int>(fc6.blobs[1].data.size())) + packed(fc6.blobs[1].data)})},
  };
  caffe::Net reference(plain.prototxt, plain.caffemodel, caffe::TEST);
  ASSERT_TRUE(reference.weights_read_from_file());
  caffe::set_mode_cpu();
  const cv::Mat blob = random_blob(120, 160, 4);
  const caffe::net_outputs want = forward(reference, blob);
  ASSERT_GT(want.rois.rows, 0);
  for (const auto& fm : forms) {
    SCOPED_TRACE(fm.name);
    const std::string path = (tmp.path() / (std::string(fm.name) + ".caffemodel")).string();
    std::ofstream(path, std::ios::binary) << with_entry(w, fm.layer, fm.entry);
    caffe::Net net(plain.prototxt, path, caffe::TEST);
    // Asserted for each form, since weights that arrived by another way could give equal outputs
    // and hide a form the reader does not take.
    ASSERT_TRUE(net.weights_read_from_file());
    const caffe::net_outputs got = forward(net, blob);
    expect_same(got.rois, want.rois, "rois");
    expect_same(got.cls_prob, want.cls_prob, "cls_prob");
    expect_same(got.bbox_pred, want.bbox_pred, "bbox_pred");
  }
}

TEST(WeightsFromFileForms, ABlobShortOfItsShapeNamesTheFileTheLayerAndTheBlob) {
  testing_support::temp_folder tmp;
  const classic_net_shape s = tiny_net_shape(3);
  std::vector<layer_weights> w = classic_net_weights(s, 3);
  const net_files plain = write_classic_net(s, w, tmp.path().string());
  const layer_weights conv2 = weights_of(w, "conv2");
  // One value less than the shape wants: 1151 of 1152. The bias stays complete, so the message
  // must name blob 1.
  const std::vector<float> short_of_one(conv2.blobs[0].data.begin(), conv2.blobs[0].data.end() - 1);
  const std::string path = (tmp.path() / "short.caffemodel").string();
  std::ofstream(path, std::ios::binary) << with_entry(
      w, "conv2",
      layer_entry("conv2", "Convolution",
                  {shape_field(conv2.blobs[0].shape) + packed(short_of_one),
                   shape_field(conv2.blobs[1].shape) + packed(conv2.blobs[1].data)}));
  try {
    caffe::Net net(plain.prototxt, path, caffe::TEST);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("weights file '" + path + "': layer 'conv2', blob 1: it holds 1151 values, "
                                    "its shape 16 x 8 x 3 x 3 wants 1152"));
  }
}

}  // namespace
}  // namespace odp

namespace odp {
namespace {

// The definition has up4 and the weights file has no entry for it. Loading must stop in the
// constructor, and the message gives the layer's type beside its name.
TEST(WeightsFromFileForms, ALayerTheFileHoldsNoWeightsForIsNamedWithTheFile) {
  testing_support::temp_folder tmp;
  const net_files f = all_weighted_kinds(tmp.path().string(), false);
  try {
    caffe::Net net(f.prototxt, f.caffemodel, caffe::TEST);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("weights file '" + f.caffemodel + "' holds no weights for layer 'up4' (Deconvolution)"));
  }
}

}  // namespace
}  // namespace odp
