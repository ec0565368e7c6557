/*
 * Exercises how od_pred is constructed, how its options change and how class names and indexes are
 * looked up, using a hand-written configuration that returns small tables and logs its getter
 * calls. Each detector gets either an explicit argument list or std::nullopt, which makes it parse
 * the process-wide list left by set_process_args, and the tests then read its fields directly.
 * That list is shared by the whole process, so the test that fills it empties it again. The last
 * tests use options_record alone, for its typed readers and its printed form.
 */
#include <od_pred/od_pred.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <od_pred/options.h>
#include <od_pred/host/process_args.h>

namespace odp {
namespace {

// A configuration that records the order in which it is asked.
class recording_config : public model_config {
 public:
  explicit recording_config(class_index_map index, bool fail_colors = false)
      : index_(std::move(index)), fail_colors_(fail_colors) {}
  class_index_map get_model_index() const override {
    calls.push_back("index");
    return index_;
  }
  class_color_map get_model_color() const override {
    calls.push_back("color");
    if (fail_colors_) throw std::runtime_error("colour table unavailable");
    return {{"b", {1, 2, 3}}};
  }
  class_confidence_map get_model_confidence() const override {
    calls.push_back("confidence");
    return {{"a", 0.5}, {"b", 0.6}, {"c", 0.7}};
  }
  // Mutable because the getters are const and still have to append their name here.
  mutable std::vector<std::string> calls;

 private:
  class_index_map index_;
  bool fail_colors_;
};

std::shared_ptr<recording_config> three_classes() {
  return std::make_shared<recording_config>(class_index_map{{"c", 3}, {"a", 1}, {"b", 2}});
}

TEST(OdPredConstruction, AsksEachGetterOnceInOrderAndSortsIndexes) {
  auto cfg = three_classes();
  od_pred det(cfg, std::vector<std::string>{"--conf_thresh", "0.3"});
  // Has to be checked before cfg->get_model_index() is called below, since that call appends
  // another "index" to the same log.
  EXPECT_EQ(cfg->calls, (std::vector<std::string>{"index", "color", "confidence"}));
  EXPECT_EQ(det._class_idxes, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(det._model_index, cfg->get_model_index());
  EXPECT_EQ(det._model_color.at("b"), (bgr_color{1, 2, 3}));
  EXPECT_EQ(det._model_confidence.at("c"), 0.7);
  EXPECT_EQ(det._model_config, cfg);
  EXPECT_FALSE(det._caffe_net);
  EXPECT_EQ(det._args.number("conf_thresh"), 0.3);
  EXPECT_TRUE(det._save_dir.empty());
}

TEST(OdPredConstruction, FailsWithTheGetterOrParserError) {
  // The colour getter, second in the order, throws here, and its std::runtime_error has to come
  // out of the constructor.
  auto failing = std::make_shared<recording_config>(class_index_map{{"a", 1}}, true);
  EXPECT_THROW(od_pred(failing, std::vector<std::string>{}), std::runtime_error);
  EXPECT_THROW(od_pred(three_classes(), std::vector<std::string>{"--splits_num", "1.5"}),
               usage_error);
  EXPECT_THROW(od_pred(nullptr, std::vector<std::string>{}), std::invalid_argument);
}

TEST(OdPredConstruction, ExplicitListIsParsedEvenWhenEmptyProcessArgsOnlyWhenAbsent) {
  set_process_args({"prog", "--splits_num", "5"});
  od_pred explicit_empty(three_classes(), std::vector<std::string>{});
  // The process arguments say 5 at this point, so the default 1 shows that an empty list was
  // parsed in their place.
  EXPECT_EQ(explicit_empty._args.whole("splits_num"), 1);
  od_pred from_process(three_classes(), std::nullopt);
  EXPECT_EQ(from_process._args.whole("splits_num"), 5);
  // Puts the shared list back, so that tests run later in this process do not pick up the 5. An
  // empty list reads back as a single empty string.
  set_process_args({});
  EXPECT_EQ(process_args(), std::vector<std::string>{""});
  od_pred no_args(three_classes(), std::nullopt);
  EXPECT_EQ(no_args._args, default_options());
}

TEST(OdPredArgs, SetArgsChangesOnlyExistingFieldsSetArgCreates) {
  od_pred det(three_classes(), std::vector<std::string>{});
  // A copy of the whole record, so that the comparison after set_args({}) covers all options at
  // once.
  options_record before = det._args;
  det.set_args({});
  EXPECT_EQ(det._args, before);

  det.set_args({{"conf_thresh", 0.7}, {"no_such_option", std::int64_t{1}}});
  EXPECT_EQ(det._args.number("conf_thresh"), 0.7);
  EXPECT_FALSE(det._args.has("no_such_option"));

  det.set_arg("no_such_option", std::string("x"));
  EXPECT_EQ(det._args.get("no_such_option"), option_value(std::string("x")));

  // Values are stored unchanged: the text "1" is not the number 1.
  det.set_arg("force_cpu", std::string("1"));
  EXPECT_FALSE(det._args.equals_number("force_cpu", 1));
  det.set_arg("force_cpu", 1.0);
  EXPECT_TRUE(det._args.equals_number("force_cpu", 1));
}

TEST(OdPredLookups, ClassNameAndIndex) {
  auto cfg = std::make_shared<recording_config>(
      class_index_map{{"zeta", 2}, {"alpha", 2}, {"beta", 1}});
  od_pred det(cfg, std::vector<std::string>{});
  EXPECT_EQ(det.get_model_class_name(2), std::optional<std::string>("zeta"));  // first in order
  EXPECT_EQ(det.get_model_class_name(1), std::optional<std::string>("beta"));
  EXPECT_EQ(det.get_model_class_name(7), std::nullopt);
  EXPECT_EQ(det.get_model_class_idx("alpha"), std::optional<std::int64_t>(2));
  EXPECT_EQ(det.get_model_class_idx("gamma"), std::nullopt);
  // Duplicates are kept: the values 2, 2, 1 sort to 1, 2, 2, one entry per class and not per
  // distinct index.
  EXPECT_EQ(det._class_idxes, (std::vector<std::int64_t>{1, 2, 2}));
}

TEST(OptionsRecord, TypedReadersNameTheOption) {
  options_record r = default_options();
  r.set("conf_thresh", std::string("abc"));
  try {
    r.number("conf_thresh");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("conf_thresh"), std::string::npos);
  }
  r.set("splits_num", 2.0);
  EXPECT_EQ(r.whole("splits_num"), 2);
  // 2.0 above is accepted as the whole number 2, but 2.5 has to be refused and not cut down to 2.
  r.set("splits_num", 2.5);
  EXPECT_THROW(r.whole("splits_num"), std::invalid_argument);
  EXPECT_THROW(r.get("missing"), std::out_of_range);
  // A known option without a value reads as nullopt, unlike the unknown name above, which throws.
  EXPECT_EQ(r.text("prototxt"), std::nullopt);
}

TEST(OptionsRecord, PrintedFormShowsEveryField) {
  options_record r;
  r.set("a", std::int64_t{3});
  r.set("b", 0.1);
  r.set("c", std::string("x"));
  r.set("d", std::monostate{});
  // A double with a whole value keeps its ".0", which tells it apart from an integer such as a=3.
  r.set("e", 1.0);
  EXPECT_EQ(r.to_string(), "Namespace(a=3, b=0.1, c='x', d=None, e=1.0)");
}

}  // namespace
}  // namespace odp
