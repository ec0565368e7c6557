// The project's weights writer and the structural check of weights files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testkit/caffemodel_writer.h"
#include "network/files/net_definition.h"
#include "network/files/weights_file.h"

namespace odp {
namespace {

using ::testing::HasSubstr;

// Pins the writer to bytes worked out by hand, since the other tests here build their input with
// it. The lengths add up from the inside: data 2 + 8 and shape 2 + 3 make a blob of 15, and name
// 3, type 3 and blob 2 + 15 make a layer of 23.
TEST(CaffemodelWriter, EncodesTheWireFormat) {
  const std::string bytes = encode_caffemodel("n", {{"c", "T", {{{2}, {1.0f, -2.0f}}}}});
  const unsigned char expected[] = {
      0x0a, 0x01, 'n',                                // name = 1: "n"
      0xa2, 0x06, 23,                                 // layer = 100, 23 bytes
      0x0a, 0x01, 'c',                                //   name = 1
      0x12, 0x01, 'T',                                //   type = 2
      0x3a, 15,                                       //   blobs = 7, 15 bytes
      0x2a, 0x08,                                     //     data = 5, packed, 8 bytes
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, //     1.0f, -2.0f
      0x3a, 0x03,                                     //     shape = 7, 3 bytes
      0x0a, 0x01, 0x02};                              //       dim = 1, packed: 2
  // The size is passed because the bytes hold zeros, at the first of which a plain C string would
  // end.
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(CaffemodelWriter, RefusesDataThatDoesNotFitTheShape) {
  // A shape of 2 x 2 wants four values and gets one.
  EXPECT_THROW(encode_caffemodel("n", {{"c", "T", {{{2, 2}, {1.0f}}}}}), std::invalid_argument);
  // The list of layers is empty, so there is no data to refuse and the error can only come from
  // writing to a folder that does not exist.
  EXPECT_THROW(write_caffemodel("/nonexistent-dir/x.caffemodel", "n", {}), std::runtime_error);
}

TEST(ScanWeights, CountsTheBlobsOfEveryLayer) {
  // A layer without blobs is still listed, with a count of 0, which sets it apart from a layer the
  // file does not have.
  const std::string bytes = encode_caffemodel(
      "n", {{"conv1", "Convolution", {{{1}, {1}}, {{1}, {2}}}}, {"relu", "ReLU", {}}, {"fc", "InnerProduct", {{{3}, {1, 2, 3}}}}});
  const auto held = scan_weights(bytes, "w.caffemodel");
  EXPECT_EQ(held, (std::map<std::string, int>{{"conv1", 2}, {"relu", 0}, {"fc", 1}}));
  // 300 takes two varint bytes, so a dim longer than one byte is covered, and its 900 floats need
  // a two-byte length as well.
  const auto shapes = weight_shapes(
      encode_caffemodel("n", {{"conv1", "Convolution", {{{2, 1, 1, 1}, {1, 2}}, {{2}, {0, 0}}}},
                              {"fc", "InnerProduct", {{{300, 3}, std::vector<float>(900)}}}}),
      "w.caffemodel");
  // A shape of one dim stays {2} here, whereas read_blobs gives such a blob as a 1 x n matrix.
  EXPECT_EQ(shapes.at("conv1"), (std::vector<blob_shape>{{2, 1, 1, 1}, {2}}));
  EXPECT_EQ(shapes.at("fc"), (std::vector<blob_shape>{{300, 3}}));
}

TEST(ScanWeights, RefusesEveryTruncation) {
  const std::string bytes = encode_caffemodel("net", {{"conv1", "Convolution", {{{2, 2}, {1, 2, 3, 4}}}}});
  // Every proper prefix that cuts into a field is malformed; the prefix
  // that ends right after the name is a valid (layerless) file.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    // The name takes five bytes: key, length 3 and "net". The layer after it is a single field, so
    // each later cut falls inside that field.
    if (cut == 5) continue;
    try {
      scan_weights(bytes.substr(0, cut), "w.caffemodel");
      ADD_FAILURE() << "no error at " << cut;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("weights file 'w.caffemodel' is malformed"));
    }
  }
  EXPECT_TRUE(scan_weights(bytes.substr(0, 5), "w").empty());
}

TEST(ScanWeights, ATruncationNamesTheLayerBeingRead) {
  const std::string bytes = encode_caffemodel(
      "net", {{"conv1", "Convolution", {{{2, 2}, {1, 2, 3, 4}}}}, {"fc7", "InnerProduct", {{{2}, {5, 6}}, {{2}, {7, 8}}}}});
  // Offsets are found by searching for the names, so they do not depend on the lengths of the
  // fields before them.
  const std::size_t second = bytes.find("fc7");
  struct cut_case {
    std::size_t cut;
    const char* names;
  };
  // Each cut falls after a layer's name is complete: right behind the name, inside the type, or
  // inside the last blob. By then the reader knows which layer to name.
  const cut_case cases[] = {
      {bytes.find("conv1") + 5, "(layer 'conv1', the last layer of the file, cut short)"},
      {bytes.find("Convolution") + 3, "(layer 'conv1', the last layer of the file, cut short)"},
      {second + 3, "(layer 'fc7', the last layer of the file, cut short)"},
      {bytes.size() - 3, "(layer 'fc7', the last layer of the file, cut short)"},
  };
  for (const auto& c : cases) {
    try {
      scan_weights(bytes.substr(0, c.cut), "w.caffemodel");
      ADD_FAILURE() << "no error at " << c.cut;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.names)) << c.cut;
      EXPECT_THAT(e.what(), HasSubstr("the file is truncated?")) << c.cut;
    }
  }
  // A blob whose field runs past its layer is named with its number.
  std::string damaged = bytes;
  // The first blob's own key is 17 bytes past the start of "fc7", so a search from 20 skips it and
  // lands on the key of the shape inside that blob, at 29. None of the value bytes between is
  // 0x3A. This relies on the writer putting data before shape.
  const std::size_t blob1 = damaged.find(std::string("\x3a", 1), second + 20);
  ASSERT_NE(blob1, std::string::npos);
  // Raises the shape's length from 3 to 4, one byte more than the blob has left, so the error
  // arises while blob 1 is read.
  damaged[blob1 + 1] = static_cast<char>(damaged[blob1 + 1] + 1);
  try {
    scan_weights(damaged, "w.caffemodel");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("(layer 'fc7', blob 1)"));
  }
}

TEST(ScanWeights, RefusesUnknownWireTypes) {
  // 0x0F is field 1 with wire type 7, which the format does not define.
  EXPECT_THROW(scan_weights(std::string("\x0f\x01", 2), "w"), std::runtime_error);
  // A text definition given as weights fails at its first byte: 'n' is 0x6E, field 13 with wire
  // type 6, also undefined.
  EXPECT_THROW(scan_weights("name: \"x\"\n", "w"), std::runtime_error);
}

TEST(ScanDefinition, ReadsLayersInputsAndPythonParameters) {
  const net_decl d = scan_net_definition(R"(
name: "x"   # comment
input: "data"
input_shape { dim: 1 dim: 3 dim: 10 dim: 10 }
layer { name: "in2" type: "Input" top: "im_info" input_param { shape: { dim: 1 dim: 3 } } }
layer {
  name: 'proposal' type: 'Python'
  bottom: 'a' bottom: "b" top: 'rois'
  python_param { module: 'rpn.proposal_layer' layer: 'ProposalLayer'
                 param_str: "'feat_stride': 16" }
}
layer < name: "relu" type: "ReLU" bottom: "rois" top: "rois" >
layer { name: "conv" type: "Convolution" convolution_param { num_output: 8 kernel_size: 3 bias_term: false } }
)", "x.prototxt");
  // Inputs come from the top-level field and from layers of type Input alike, in file order, and
  // input_shapes runs parallel to them. The Input layer also stays in the list of layers, so the
  // Python layer is at index 1.
  EXPECT_EQ(d.inputs, (std::vector<std::string>{"data", "im_info"}));
  EXPECT_EQ(d.input_shapes, (std::vector<std::vector<std::int64_t>>{{1, 3, 10, 10}, {1, 3}}));
  ASSERT_EQ(d.layers.size(), 4u);
  const layer_decl& p = d.layers[1];
  EXPECT_EQ(p.type, "Python");
  EXPECT_EQ(p.bottoms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.python_module, "rpn.proposal_layer");
  EXPECT_EQ(p.python_layer, "ProposalLayer");
  EXPECT_EQ(p.python_param_str, "'feat_stride': 16");
  EXPECT_EQ(p.line, 6);  // the line of its opening brace
  const layer_decl& conv = d.layers[3];
  EXPECT_EQ(conv.num_output, 8);
  EXPECT_EQ(conv.kernel_size, (std::vector<std::int64_t>{3}));
  EXPECT_FALSE(conv.bias_term);
  // The last writer of a blob is its producer (in-place layers included).
  ASSERT_NE(d.producer("rois"), nullptr);
  // The ReLU reads and writes rois in place after the Python layer, so it is the producer.
  EXPECT_EQ(d.producer("rois")->name, "relu");
  EXPECT_EQ(d.producer("none"), nullptr);
}

TEST(ScanDefinition, OldStyleEntriesAndInputDimsAndTheTextOfEachEntry) {
  // The eight dims are one flat list, shared out four to an input: 1, 3, 8, 8 and then 1, 3, 1, 1.
  // The types are bare words and are kept as written.
  const std::string text = "input: 'data'\ninput_dim: 1\ninput_dim: 3\ninput_dim: 8\ninput_dim: 8\n"
                           "input: 'im_info'\ninput_dim: 1 input_dim: 3 input_dim: 1 input_dim: 1\n"
                           "layers { name: 'old' type: CONVOLUTION blobs_lr: [1, 2] }\n"
                           "layers { name: 'fc' type: INNER_PRODUCT }\n";
  const net_decl d = scan_net_definition(text, "v1.prototxt");
  EXPECT_EQ(d.input_shapes, (std::vector<std::vector<std::int64_t>>{{1, 3, 8, 8}, {1, 3, 1, 1}}));
  ASSERT_EQ(d.layers.size(), 2u);
  EXPECT_EQ(d.layers[0].type, "CONVOLUTION");
  const layer_decl& fc = d.layers[1];
  // The two offsets are half-open and run from the word "layers" to the closing brace, without the
  // line break.
  EXPECT_EQ(text.substr(fc.text_begin, fc.text_end - fc.text_begin), "layers { name: 'fc' type: INNER_PRODUCT }");
}

TEST(ScanDefinition, MixedOldAndNewEntriesAreRefusedNamingBoth) {
  try {
    scan_net_definition("layer { name: 'a' }\n\nlayers { name: 'b' }\n", "mixed.prototxt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("network definition file 'mixed.prototxt' mixes old-style 'layers' "
                                    "entries (the first at line 3) and new-style 'layer' entries (the "
                                    "first at line 1)"));
  }
}

TEST(ScanDefinition, MalformedTextNamesTheFileAndLine) {
  for (const char* text : {"layer { name: 'x'", "layer { name: }", "name: 'open", "layer { ] }",
                           "a: [1, 2", "\x01\x02"}) {
    try {
      scan_net_definition(std::string("name: 'n'\n") + text, "d.prototxt");
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("network definition file 'd.prototxt' is malformed at line 2"));
    }
  }
}

}  // namespace
}  // namespace odp
