/*
 * Checks how a YAML model description becomes class tables and network file paths, and how faulty
 * descriptions are refused. from_text parses a string under a label supplied by the caller, which
 * opens its error messages, and takes an optional folder for relative paths; from_file gets both
 * from the path it is given. with_network_files then uses the resulting paths to complete a tool's
 * argument list. Faulty texts run through one parameterised suite that compares parts of the
 * message, so rewording an error in the parser means changing the expected text here.
 */
#include <od_pred/yaml_model_config.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include "case_name.h"
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace odp {
namespace {

// The entries are listed with indices 2, 1, 3 and names in no alphabetical order, so a table
// sorted by index or by name would put another class first and fail the order check.
TEST(YamlModelConfig, ReadsClassesInFileOrderAndResolvesNetworkFiles) {
  auto cfg = yaml_model_config::from_text(
      "classes:\n"
      "  - {name: square, index: 2, color: [0, 0, 255], confidence: 0.5}\n"
      "  - {name: circle, index: 1, color: [0, 255, 0], confidence: 0.6}\n"
      "  - {name: plain, index: 3, confidence: 0.7}\n"
      "prototxt: nets/test.prototxt\n"
      "caffemodel: /abs/w.caffemodel\n",
      "model file m.yaml", "/models/sample");
  auto index = cfg.get_model_index();
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.begin()->first, "square");
  EXPECT_EQ(index.at("circle"), 1);
  EXPECT_EQ(cfg.get_model_color().at("square"), (bgr_color{0, 0, 255}));
  // A class without a color gets no entry in the color table, not a default color, so callers have
  // to look before they use at().
  EXPECT_FALSE(cfg.get_model_color().contains("plain"));
  EXPECT_DOUBLE_EQ(cfg.get_model_confidence().at("plain"), 0.7);
  // The relative path is joined to the folder passed as the last argument, while the absolute
  // caffemodel path below stays untouched.
  EXPECT_EQ(cfg.prototxt(), std::optional<std::string>("/models/sample/nets/test.prototxt"));
  EXPECT_EQ(cfg.caffemodel(), std::optional<std::string>("/abs/w.caffemodel"));
}

TEST(YamlModelConfig, NetworkFilesFillOnlyWhatTheArgumentsLeaveOut) {
  using args = std::vector<std::string>;
  const auto cfg = yaml_model_config::from_text(
      "classes: []\nprototxt: t.prototxt\ncaffemodel: w.caffemodel\n", "model file m.yaml", "/m");
  // Missing options are appended after the caller's own arguments, --def before --net, each as a
  // separate name and value.
  EXPECT_EQ(with_network_files(args{"--conf_thresh", "0.3"}, cfg),
            (args{"--conf_thresh", "0.3", "--def", "/m/t.prototxt", "--net", "/m/w.caffemodel"}));
  // An option counts as given in both spellings, the name followed by its value and the joined
  // --net=w2. If the joined form were overlooked, a second --net would be appended.
  EXPECT_EQ(with_network_files(args{"--def", "mine", "--net=w2"}, cfg), (args{"--def", "mine", "--net=w2"}));
  // A configuration that names no network files adds nothing, so the arguments come back
  // unchanged.
  const auto bare = yaml_model_config::from_text("classes: []\n", "model file m.yaml");
  EXPECT_EQ(with_network_files(args{"--gpu", "1"}, bare), (args{"--gpu", "1"}));
}

// An empty class list is valid, whereas leaving out the classes key is an error, as the "no
// classes" case below shows. Absent paths are reported as nullopt, not as empty strings.
TEST(YamlModelConfig, NetworkFilesAreOptional) {
  auto cfg = yaml_model_config::from_text("classes: []\n", "model file m.yaml");
  EXPECT_TRUE(cfg.get_model_index().empty());
  EXPECT_EQ(cfg.prototxt(), std::nullopt);
  EXPECT_EQ(cfg.caffemodel(), std::nullopt);
}

// One text that must be refused. The label prefix is checked separately for each case, so expected
// only needs the part that tells this error from others.
struct bad_case {
  const char* what;
  std::string text;
  std::string expected;  // part of the message
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of bad_case.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.what; }

class YamlModelConfigRejects : public ::testing::TestWithParam<bad_case> {};

TEST_P(YamlModelConfigRejects, WithAMessageNamingFileEntryAndProblem) {
  const auto& c = GetParam();
  try {
    yaml_model_config::from_text(c.text, "model file bad.yaml");
    // Reached only if nothing was thrown. FAIL records the failure and returns instead of
    // throwing, so the handler below cannot swallow it; an exception of another type passes the
    // handler and fails the test too.
    FAIL() << c.what << ": accepted";
  } catch (const model_config_error& e) {
    std::string msg = e.what();
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(msg.rfind("model file bad.yaml: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.expected), std::string::npos) << c.what << ": " << msg;
  }
}

// A valid entry for cases that need one good class beside the faulty part. Its name car and index
// 1 are what the duplicate cases collide with.
const std::string ok_entry = "{name: car, index: 1, color: [0, 255, 0], confidence: 0.6}";

// A doubled backslash leaves the escape to the YAML parser, while a single one puts the raw byte
// into the text, which the invalid UTF-8 cases need. Byte positions in messages count from 0
// within the name: after the letter a, the bad byte is byte 1. The overlong case splits its
// literal before b because a C++ hex escape would otherwise take b as another digit. The expected
// 'a\x1bb' is a, the escaped control character 1b, then a plain b.
INSTANTIATE_TEST_SUITE_P(
    Errors, YamlModelConfigRejects,
    ::testing::Values(
        bad_case{"not YAML", "classes: [unclosed\n", "not valid YAML: line"},
        bad_case{"not a mapping", "- a\n- b\n", "must be a mapping"},
        bad_case{"empty file", "", "must be a mapping"},
        bad_case{"no classes", "prototxt: a\n", "classes: missing"},
        bad_case{"classes not a list", "classes: 3\n", "classes: must be a list"},
        bad_case{"entry not a mapping", "classes: [car]\n", "classes[0]: must be a mapping"},
        bad_case{"missing name", "classes: [{index: 1, confidence: 0.5}]\n", "'name' is missing"},
        bad_case{"missing index", "classes: [{name: car, confidence: 0.5}]\n",
                 "classes[0] (car): field 'index' is missing"},
        bad_case{"index not whole", "classes: [{name: car, index: 1.5, confidence: 0.5}]\n",
                 "classes[0] (car).index: must be a whole number, got '1.5'"},
        bad_case{"negative index", "classes: [{name: car, index: -1, confidence: 0.5}]\n",
                 "(car).index: must be 1 or more (index 0 is the background), got -1"},
        bad_case{"background index", "classes: [{name: car, index: 0, confidence: 0.5}]\n",
                 "(car).index: must be 1 or more (index 0 is the background), got 0"},
        bad_case{"duplicate index",
                 "classes: [" + ok_entry + ", {name: bus, index: 1, confidence: 0.5}]\n",
                 "classes[1] (bus).index: duplicate class index 1: class 'car' has it already"},
        bad_case{"index given twice",
                 "classes: [{name: car, index: 1, index: 2, confidence: 0.5}]\n",
                 "classes[0] (car): field 'index' is given twice"},
        bad_case{"name given twice",
                 "classes: [{name: car, index: 1, name: bus, confidence: 0.5}]\n",
                 "classes[0] (car): field 'name' is given twice"},
        bad_case{"confidence nan", "classes: [{name: car, index: 1, confidence: .nan}]\n",
                 "(car).confidence: must be a finite number, got '.nan'"},
        bad_case{"confidence inf", "classes: [{name: car, index: 1, confidence: .inf}]\n",
                 "(car).confidence: must be a finite number, got '.inf'"},
        bad_case{"confidence minus inf",
                 "classes: [{name: car, index: 1, confidence: -.Inf}]\n",
                 "(car).confidence: must be a finite number, got '-.Inf'"},
        bad_case{"name with escape",
                 "classes: [{name: \"a\\eb\", index: 1, confidence: 0.5}]\n",
                 "classes[0].name: class name 'a\\x1bb' holds the control character U+001B"},
        bad_case{"name with x01",
                 "classes: [{name: \"a\\x01\", index: 1, confidence: 0.5}]\n",
                 "class name 'a\\x01' holds the control character U+0001"},
        bad_case{"name with nul",
                 "classes: [{name: \"a\\0b\", index: 1, confidence: 0.5}]\n",
                 "class name 'a\\x00b' holds the control character U+0000"},
        bad_case{"name with line break",
                 "classes: [{name: \"a\\nb\", index: 1, confidence: 0.5}]\n",
                 "holds the control character U+000A"},
        bad_case{"name with c1 control",
                 "classes: [{name: \"a\\x85\", index: 1, confidence: 0.5}]\n",
                 "holds the control character U+0085"},
        bad_case{"name with fffe",
                 "classes: [{name: \"a\\uFFFE\", index: 1, confidence: 0.5}]\n",
                 "holds U+FFFE, which XML does not allow"},
        bad_case{"name with ffff",
                 "classes: [{name: \"\\uFFFF\", index: 1, confidence: 0.5}]\n",
                 "holds U+FFFF, which XML does not allow"},
        bad_case{"name not utf8", "classes: [{name: \"a\xff\xfe\", index: 1, confidence: 0.5}]\n",
                 "class name 'a\\xff\\xfe' is not valid UTF-8 (byte 1)"},
        bad_case{"name overlong utf8",
                 "classes: [{name: \"a\xc0\xaf" "b\", index: 1, confidence: 0.5}]\n",
                 "is not valid UTF-8 (byte 1)"},
        bad_case{"name surrogate utf8",
                 "classes: [{name: \"\xed\xa0\x80\", index: 1, confidence: 0.5}]\n",
                 "is not valid UTF-8 (byte 0)"},
        bad_case{"missing confidence", "classes: [{name: car, index: 1}]\n",
                 "'confidence' is missing"},
        bad_case{"confidence not a number",
                 "classes: [{name: car, index: 1, confidence: high}]\n",
                 "confidence: must be a real number, got 'high'"},
        bad_case{"colour of two values",
                 "classes: [{name: car, index: 1, color: [1, 2], confidence: 0.5}]\n",
                 "(car).color: must be three whole numbers 0..255"},
        bad_case{"colour out of range",
                 "classes: [{name: car, index: 1, color: [1, 2, 256], confidence: 0.5}]\n",
                 "got 256"},
        bad_case{"colour not numbers",
                 "classes: [{name: car, index: 1, color: [a, b, c], confidence: 0.5}]\n",
                 "got 'a'"},
        bad_case{"duplicate name", "classes: [" + ok_entry + ", " + ok_entry + "]\n",
                 "classes[1] (car): duplicate class name"},
        bad_case{"unknown class field",
                 "classes: [{name: car, index: 1, colour: [1, 2, 3], confidence: 0.5}]\n",
                 "unknown field 'colour'"},
        bad_case{"unknown top-level field", "classes: []\nweights: x\n", "weights: unknown field"},
        bad_case{"prototxt not a text", "classes: []\nprototxt: [a]\n",
                 "prototxt: must be a file name"},
        bad_case{"class name over 1 KiB",
                 "classes:\n  - " + ok_entry + "\n  - {name: " + std::string(1025, 'n') +
                     ", index: 2, confidence: 0.5}\n",
                 "classes[1].name: is 1025 bytes long; a class name has at most 1024 bytes"}),
    testing_support::case_name());

TEST(YamlModelConfig, MissingFileIsNamed) {
  try {
    yaml_model_config::from_file("/nonexistent/model.yaml");
    FAIL();
  } catch (const model_config_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/model.yaml"), std::string::npos);
  }
}

// The accepted side of the length limit: 1024 bytes pass here, and the suite above refuses 1025.
TEST(YamlModelConfig, ClassNameOfExactly1KiBIsRead) {
  const std::string name(1024, 'n');
  const auto cfg =
      yaml_model_config::from_text("classes: [{name: " + name + ", index: 1, confidence: 0.5}]\n",
                                   "model file m.yaml");
  EXPECT_TRUE(cfg.get_model_index().contains(name));
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
// an end. The kind of file therefore has to be checked before the read, or this test would hang
// instead of failing.
TEST(YamlModelConfig, SpecialFilesAreRefusedWithoutWaitingOrReading) {
  testing_support::temp_folder tmp;
  const std::string fifo = (tmp.path() / "model.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first element spells out its pair type because the element type of the list is deduced
  // from it; the bare braces after it then convert to that type.
  for (const auto& [path, problem] :
       {std::pair<std::string, std::string>{fifo, "a FIFO, not a regular file"},
        {"/dev/zero", "a character device, not a regular file"},
        {tmp.path().string(), "is a folder, not a file"}}) {
    // The load runs twice for each path, once to match the label with the path and once to match
    // the stated problem.
    EXPECT_THAT([&] { yaml_model_config::from_file(path); },
                ::testing::ThrowsMessage<model_config_error>(
                    ::testing::HasSubstr("model file " + path + ": ")))
        << path;
    EXPECT_THAT([&] { yaml_model_config::from_file(path); },
                ::testing::ThrowsMessage<model_config_error>(::testing::HasSubstr(problem)));
  }
}

TEST(YamlModelConfig, FileNetworkPathsAreRelativeToTheFile) {
  testing_support::temp_folder tmp;
  const std::filesystem::path& dir = tmp.path();
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before from_file opens it.
    std::ofstream(dir / "m.yaml") << "classes: [" << ok_entry << "]\nprototxt: t.prototxt\n";
  }
  auto cfg = yaml_model_config::from_file((dir / "m.yaml").string());
  // No folder is passed here: the relative name is resolved against the folder that holds m.yaml,
  // not the working directory.
  EXPECT_EQ(cfg.prototxt(), std::optional<std::string>((dir / "t.prototxt").string()));
  EXPECT_THROW(yaml_model_config::from_file(dir.string()), model_config_error);
}

}  // namespace
}  // namespace odp
