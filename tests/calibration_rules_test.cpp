// The activation histograms of calibration and the rules that choose a
// blob's range from them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "network/calibration/activation_histogram.h"
#include "network/calibration/range_rule.h"

namespace odp::calibration {
namespace {

activation_histogram histogram_of(const std::vector<float>& values) {
  activation_histogram h;
  h.add(values.data(), values.size());
  return h;
}

std::uint64_t total(const activation_histogram& h) {
  std::uint64_t n = 0;
  for (auto c : h.counts) n += c;
  return n;
}

TEST(ActivationHistogram, RangeIsThePowerOfTwoAboveTheFirstMaximum) {
  const auto h = histogram_of({0.5f, -3.0f, 1.0f});
  EXPECT_EQ(h.range, 4.0);
  EXPECT_EQ(h.max_abs, 3.0f);
  EXPECT_TRUE(h.negative);
  EXPECT_EQ(total(h), 3u);
  EXPECT_EQ(h.counts[256], 1u);   // 0.5 of 4 over 2048 bins
  EXPECT_EQ(h.counts[1536], 1u);  // 3
  EXPECT_EQ(histogram_of({2.0f}).range, 2.0);  // a power of two is its own
}

TEST(ActivationHistogram, GrowingRangeMergesBinsInPairs) {
  activation_histogram grown;
  const std::vector<float> first{0.1f, 0.2f, 0.9f}, second{7.5f, 0.3f};
  grown.add(first.data(), first.size());
  EXPECT_EQ(grown.range, 1.0);
  grown.add(second.data(), second.size());
  EXPECT_EQ(grown.range, 8.0);
  EXPECT_FALSE(grown.negative);
  EXPECT_EQ(grown.values, 5u);
  EXPECT_EQ(total(grown), 5u);
  // The same bins as binning everything at range 8 from the start, where
  // every value lies well inside a bin of the coarser histogram.
  activation_histogram direct;
  direct.range = 8.0;
  std::vector<float> all(first);
  all.insert(all.end(), second.begin(), second.end());
  direct.add(all.data(), all.size());
  EXPECT_EQ(direct.range, 8.0);
  EXPECT_EQ(grown.counts, direct.counts);
}

TEST(ActivationHistogram, ExactZerosAreCountedApart) {
  activation_histogram h;
  const std::vector<float> zeros(10, 0.0f), later{1.5f, 0.0f, -0.0f};
  h.add(zeros.data(), zeros.size());
  EXPECT_EQ(h.range, 0.0);
  EXPECT_EQ(h.zeros, 10u);
  EXPECT_EQ(total(h), 0u);
  h.add(later.data(), later.size());
  EXPECT_EQ(h.range, 2.0);
  EXPECT_EQ(h.zeros, 12u);
  EXPECT_EQ(total(h), 1u);
  EXPECT_EQ(h.values, 13u);
  EXPECT_FALSE(h.negative);
}

TEST(ActivationHistogram, RefusesValuesThatAreNotFiniteAndStaysAsItWas) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    activation_histogram h = histogram_of({1.0f});
    const std::vector<float> values{0.5f, bad};
    EXPECT_THROW(h.add(values.data(), values.size()), std::invalid_argument);
    EXPECT_EQ(h.values, 1u);
    EXPECT_EQ(total(h), 1u);
  }
}

TEST(ActivationHistogram, LargeInputsGiveTheSameCountsAsSmallPieces) {
  // The parallel split must not change a count.
  std::mt19937 gen(7);
  std::normal_distribution<float> d(0, 3);
  std::vector<float> values(300000);
  for (auto& v : values) v = d(gen);
  activation_histogram whole, pieces;
  whole.add(values.data(), values.size());
  for (std::size_t i = 0; i < values.size(); i += 1000) pieces.add(values.data() + i, 1000);
  EXPECT_EQ(whole.range, pieces.range);
  EXPECT_EQ(whole.counts, pieces.counts);
}

// A long-tailed blob: most values small, a few far out.
activation_histogram long_tail() {
  std::mt19937 gen(11);
  std::exponential_distribution<float> d(1.0f);
  std::vector<float> values(200000);
  for (auto& v : values) v = d(gen);
  values[17] = 100.0f;  // one outlier
  return histogram_of(values);
}

TEST(RangeRule, MaximumIsTheLargestMagnitude) {
  EXPECT_EQ(choose_range(long_tail(), {rule_kind::maximum, 0}), 100.0f);
  EXPECT_EQ(choose_range(histogram_of({-5.25f, 1.0f}), {rule_kind::maximum, 0}), 5.25f);
}

TEST(RangeRule, PercentileCutsTheTail) {
  const auto h = long_tail();
  const float p9999 = choose_range(h, {rule_kind::percentile, 99.99});
  const float p99 = choose_range(h, {rule_kind::percentile, 99});
  // Exponential(1): the 99 % point is ln 100 = 4.6, the 99.99 % point 9.2;
  // within a bin (128 / 2048) of each.
  EXPECT_NEAR(p99, std::log(100.0f), 0.1f);
  EXPECT_NEAR(p9999, std::log(10000.0f), 0.7f);
  EXPECT_LT(p99, p9999);
  EXPECT_EQ(choose_range(h, {rule_kind::percentile, 100}), 100.0f);
  EXPECT_THROW(choose_range(h, {rule_kind::percentile, 0}), std::invalid_argument);
  EXPECT_THROW(choose_range(h, {rule_kind::percentile, 100.5}), std::invalid_argument);
}

TEST(RangeRule, EntropyLeavesOutliersAndKeepsTheBulk) {
  const auto h = long_tail();
  const float r = choose_range(h, {rule_kind::entropy, 0});
  EXPECT_LT(r, 50.0f);  // the lone outlier does not set the range
  EXPECT_GT(r, 4.0f);   // ... but the bulk of the distribution lies inside it
}

TEST(RangeRule, ZerosChangeThePercentileButNotTheEntropyRange) {
  // A ReLU's output: most values exactly 0.
  std::mt19937 gen(5);
  std::exponential_distribution<float> d(1.0f);
  std::vector<float> values(50000);
  for (auto& v : values) v = d(gen);
  std::vector<float> relu(values);
  relu.insert(relu.end(), 200000, 0.0f);
  const auto dense = histogram_of(values), sparse = histogram_of(relu);
  EXPECT_EQ(choose_range(sparse, {rule_kind::entropy, 0}), choose_range(dense, {rule_kind::entropy, 0}));
  // 80 % zeros: the 90 % point of all values is the 50 % point of the others.
  EXPECT_NEAR(choose_range(sparse, {rule_kind::percentile, 90}), std::log(2.0f), 0.05f);
  EXPECT_NEAR(choose_range(dense, {rule_kind::percentile, 50}), std::log(2.0f), 0.05f);
}

TEST(RangeRule, DivergenceIsZeroWhereQuantisingLosesNothing) {
  // One value per level: the merged levels are the bins themselves.
  activation_histogram h;
  h.range = 2048;
  std::vector<float> values;
  for (int i = 0; i < 255; ++i) values.push_back(static_cast<float>(i) + 0.5f);
  h.add(values.data(), values.size());
  EXPECT_NEAR(quantisation_divergence(h, 255, 255), 0.0, 1e-12);
  EXPECT_GT(quantisation_divergence(h, 200, 127), 0.0);
}

TEST(RangeRule, OnlyZerosGiveOne) {
  for (rule_kind k : {rule_kind::maximum, rule_kind::percentile, rule_kind::entropy})
    EXPECT_EQ(choose_range(histogram_of({0.0f, 0.0f}), {k, 99.0}), 1.0f);
}

TEST(RangeRule, NamesRoundTripAndUnknownOnesAreRefused) {
  for (rule_kind k : {rule_kind::maximum, rule_kind::percentile, rule_kind::entropy})
    EXPECT_EQ(rule_kind_named(rule_kind_name(k)), k);
  EXPECT_THROW(rule_kind_named("kl"), std::invalid_argument);
  EXPECT_EQ(rule_text({rule_kind::percentile, 99.99}), "percentile 99.99");
}

}  // namespace
}  // namespace odp::calibration
