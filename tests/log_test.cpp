/*
 * Checks how a message gets from a logging call to the sink: a sink must be installed, then either
 * the threshold or an installed query decides whether the level is enabled. The fixture's sink
 * records what arrives as `level:message`, so one comparison covers text, level and order. Sink,
 * query and threshold belong to the logger and outlast a test, which is why they are reset after
 * each one.
 */
#include <od_pred/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace odp {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::level l, std::string_view m) {
      // The message is only a view, so its text is copied to outlive the call.
      lines.push_back(std::string(log::level_name(l)) + ":" + std::string(m));
    });
  }
  void TearDown() override {
    // The sink holds `this`, so it must be gone before the fixture object is destroyed.
    log::set_sink(nullptr);
    log::set_enabled_query(nullptr);
    log::set_level(log::level::info);
  }
  std::vector<std::string> lines;
};

TEST_F(LogTest, WritesFromTheSetLevelOnAndBuildsCostlyMessagesOnlyThen) {
  int built = 0;
  auto costly = [&] {
    ++built;
    return std::string("dump");
  };
  // At this threshold the lazy call must not even run its builder, which the counter proves.
  log::set_level(log::level::info);
  log::debug("hidden {}", 1);
  log::debug_lazy(costly);
  log::info("shown {}", 2);
  log::error("bad {}", "x");
  EXPECT_EQ(built, 0);
  log::set_level(log::level::debug);
  log::debug_lazy(costly);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"info:shown 2", "error:bad x", "debug:dump"}));
}

TEST_F(LogTest, WithoutASinkNothingIsEnabled) {
  log::set_sink(nullptr);
  // Error is the highest level, so no threshold could explain the refusal.
  EXPECT_FALSE(log::enabled(log::level::error));
}

TEST_F(LogTest, AnInstalledQueryDecidesInsteadOfTheThresholdUntilRemoved) {
  std::vector<log::level> asked;
  // The host's logger has only error on, although the threshold says debug.
  log::set_level(log::level::debug);
  log::set_enabled_query([&](log::level l) {
    asked.push_back(l);
    return l == log::level::error;
  });
  int built = 0;
  log::debug_lazy([&] {
    ++built;
    return std::string("dump");
  });
  log::info("hidden");
  log::error("shown");
  EXPECT_EQ(built, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"error:shown"}));
  // Shows that the query was really consulted.
  EXPECT_FALSE(asked.empty());

  // Removing the query brings the threshold back.
  log::set_enabled_query(nullptr);
  // The threshold is still at debug from the start of the test, so info passes again.
  log::info("back");
  EXPECT_EQ(lines.back(), "info:back");
}

TEST_F(LogTest, TheQueryIsNotAskedWithoutASinkAndMayLogItself) {
  int asked = 0;
  log::set_enabled_query([&](log::level) {
    ++asked;
    // A query that itself reads the logger must not deadlock on its lock.
    (void)log::current_level();
    return true;
  });
  log::info("with sink");
  EXPECT_EQ(lines, (std::vector<std::string>{"info:with sink"}));
  log::set_sink(nullptr);
  // The earlier message has already raised the counter, so only a change from here on matters.
  const int before = asked;
  EXPECT_FALSE(log::enabled(log::level::error));
  EXPECT_EQ(asked, before);
}

TEST(LogLevel, ParsesTheFourNamesAndNamesThemBack) {
  for (const auto l : {log::level::debug, log::level::info, log::level::warning, log::level::error})
    EXPECT_EQ(log::parse_level(log::level_name(l)), l);
  EXPECT_EQ(log::level_name(log::level::warning), "warning");
  EXPECT_THROW(log::parse_level("verbose"), std::invalid_argument);
  // Names are matched with their case.
  EXPECT_THROW(log::parse_level("WARNING"), std::invalid_argument);
}

TEST_F(LogTest, WarningSitsBetweenInfoAndError) {
  log::set_level(log::level::warning);
  log::info("hidden");
  log::warning("careful {}", 1);
  log::error("bad");
  // Raising the threshold midway shows both sides: warning passes at its own level and is dropped
  // at error.
  log::set_level(log::level::error);
  log::warning("hidden too");
  EXPECT_EQ(lines, (std::vector<std::string>{"warning:careful 1", "error:bad"}));
}

}  // namespace
}  // namespace odp
