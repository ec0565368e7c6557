// Bands of rows for the leading spatial layers, planned from plain
// geometry: the rows each layer reads and writes per band, and the choice
// of chain and band height under the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/onednn/band_plan.h"
#include "network/onednn/layers/layer_kinds.h"

namespace odp {
namespace {

using onednn::band_layer;
using onednn::band_limits;
using onednn::band_rows;

// A convolution along the rows, `row_bytes` per row of input and output.
band_layer conv_rows(int kernel, int stride, int pad, int in, std::size_t in_bytes, std::size_t out_bytes,
                     int dilation = 1) {
  band_layer l{kernel, stride, pad, dilation};
  l.in_rows = in;
  l.out_rows = (in + 2 * pad - (dilation * (kernel - 1) + 1)) / stride + 1;
  l.in_row_bytes = in_bytes;
  l.out_row_bytes = out_bytes;
  l.row_cost = static_cast<double>(out_bytes) * kernel * kernel;
  return l;
}

band_layer pool_rows(int kernel, int stride, int pad, int in, std::size_t bytes_in, std::size_t bytes_out) {
  band_layer l{kernel, stride, pad, 1};
  l.in_rows = in;
  l.out_rows = onednn::caffe_pooled_size(in, kernel, stride, pad);
  l.in_row_bytes = bytes_in;
  l.out_row_bytes = bytes_out;
  l.row_cost = static_cast<double>(bytes_out);
  return l;
}

band_layer same_rows(int in, std::size_t bytes) {
  band_layer l;
  l.in_rows = l.out_rows = in;
  l.in_row_bytes = l.out_row_bytes = bytes;
  l.row_cost = static_cast<double>(bytes);
  return l;
}

struct band_case {
  std::string name;
  std::vector<band_layer> chain;
  int begin, end;
  std::vector<band_rows> want;  // out, in, padding per layer, worked out by hand
};

class BandRows : public ::testing::TestWithParam<band_case> {};

TEST_P(BandRows, EachLayerReadsTheRowsItsWindowsCoverWithPaddingOnlyPastTheInput) {
  const band_case& c = GetParam();
  const std::vector<band_rows> got = onednn::rows_for_band(c.chain, c.begin, c.end);
  ASSERT_EQ(got.size(), c.want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE("layer " + std::to_string(k));
    EXPECT_EQ(got[k].out_begin, c.want[k].out_begin);
    EXPECT_EQ(got[k].out_end, c.want[k].out_end);
    EXPECT_EQ(got[k].in_begin, c.want[k].in_begin);
    EXPECT_EQ(got[k].in_end, c.want[k].in_end);
    EXPECT_EQ(got[k].pad_top, c.want[k].pad_top);
    EXPECT_EQ(got[k].pad_bottom, c.want[k].pad_bottom);
  }
}

std::vector<band_case> band_cases() {
  // ZF's first convolution (kernel 7, stride 2, pad 3) on 600 rows: 300 out.
  const std::vector<band_layer> zf1{conv_rows(7, 2, 3, 600, 1, 1)};
  // A 3 x 3 convolution (pad 1) then a 3 x 3 pooling (stride 2, pad 1) on
  // 10 rows: 10, then Caffe's ceil(9 / 2) + 1 = 6.
  const std::vector<band_layer> conv_pool{conv_rows(3, 1, 1, 10, 1, 1), pool_rows(3, 2, 1, 10, 1, 1)};
  // Dilation 2 (extent 5), pad 2, on 8 rows: 8 out.
  const std::vector<band_layer> dilated{conv_rows(3, 1, 2, 8, 1, 1, 2)};
  const std::vector<band_layer> lrn_relu{same_rows(9, 1), same_rows(9, 1)};
  return {
      {"zf_conv1_top", zf1, 0, 10, {{0, 10, 0, 22, 3, 0}}},
      {"zf_conv1_middle", zf1, 10, 20, {{10, 20, 17, 42, 0, 0}}},
      // The last window ends at row 601: two of the three padding rows.
      {"zf_conv1_bottom", zf1, 290, 300, {{290, 300, 577, 600, 0, 2}}},
      {"conv_pool_top", conv_pool, 0, 3, {{0, 6, 0, 7, 1, 0}, {0, 3, 0, 6, 1, 0}}},
      // Pooled rows 3..5 read conv rows 5..11 (11 past the end: pad 2),
      // which read input rows 4..10 (10 past the end: pad 1).
      {"conv_pool_bottom", conv_pool, 3, 6, {{5, 10, 4, 10, 0, 1}, {3, 6, 5, 10, 0, 2}}},
      {"dilated_top", dilated, 0, 2, {{0, 2, 0, 4, 2, 0}}},
      {"dilated_middle", dilated, 2, 5, {{2, 5, 0, 7, 0, 0}}},
      {"lrn_relu_rows_as_they_are", lrn_relu, 4, 7, {{4, 7, 4, 7, 0, 0}, {4, 7, 4, 7, 0, 0}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Geometry, BandRows, ::testing::ValuesIn(band_cases()),
                         [](const auto& info) { return info.param.name; });

// Chains of the networks' shapes at 600 rows (ZF: conv 7/2/3, pool
// 3/2/1, conv 5/2/2; VGG16: conv 3/1/1 twice, pool 2/2/0, conv 3/1/1;
// the sample model: conv 3/2/1 thrice), split into bands of many heights.
std::vector<std::vector<band_layer>> network_chains() {
  const band_layer z1 = conv_rows(7, 2, 3, 600, 1, 1);
  const band_layer z2 = pool_rows(3, 2, 1, z1.out_rows, 1, 1);
  const band_layer z3 = conv_rows(5, 2, 2, z2.out_rows, 1, 1);
  const band_layer v1 = conv_rows(3, 1, 1, 600, 1, 1), v2 = conv_rows(3, 1, 1, 600, 1, 1);
  const band_layer v3 = pool_rows(2, 2, 0, 600, 1, 1), v4 = conv_rows(3, 1, 1, v3.out_rows, 1, 1);
  const band_layer s1 = conv_rows(3, 2, 1, 600, 1, 1), s2 = conv_rows(3, 2, 1, s1.out_rows, 1, 1);
  const band_layer s3 = conv_rows(3, 2, 1, s2.out_rows, 1, 1);
  return {{z1, same_rows(z1.out_rows, 1), z2, z3}, {v1, v2, v3, v4}, {s1, s2, s3}};
}

TEST(BandsOf, CoverEveryRowOnceChainedLayerToLayerAndPadOnlyAtTheEdges) {
  for (const auto& chain : network_chains())
    for (int rows : {1, 3, 7, 16, 40, 1000}) {
      SCOPED_TRACE("rows " + std::to_string(rows) + ", layers " + std::to_string(chain.size()));
      const auto bands = onednn::bands_of(chain, rows);
      const int out = chain.back().out_rows;
      ASSERT_EQ(static_cast<int>(bands.size()), (out + rows - 1) / rows);
      for (std::size_t b = 0; b < bands.size(); ++b) {
        // The last output in consecutive bands of `rows` rows.
        EXPECT_EQ(bands[b].back().out_begin, static_cast<int>(b) * rows);
        EXPECT_EQ(bands[b].back().out_end, std::min(out, static_cast<int>(b + 1) * rows));
        for (std::size_t k = 0; k < chain.size(); ++k) {
          const band_rows& r = bands[b][k];
          // A layer makes exactly what the next one reads.
          if (k + 1 < chain.size()) {
            EXPECT_EQ(r.out_begin, bands[b][k + 1].in_begin);
            EXPECT_EQ(r.out_end, bands[b][k + 1].in_end);
          }
          EXPECT_GE(r.in_begin, 0);
          EXPECT_LE(r.in_end, chain[k].in_rows);
          // Padding only where the band meets the input's edges, never
          // more than the layer's own at the top.
          if (r.pad_top > 0) {
            EXPECT_EQ(r.in_begin, 0);
          }
          if (r.pad_bottom > 0) {
            EXPECT_EQ(r.in_end, chain[k].in_rows);
          }
          EXPECT_LE(r.pad_top, chain[k].pad);
          // Its windows span exactly the rows it reads and the padding.
          const int extent = chain[k].dilation * (chain[k].kernel - 1) + 1;
          EXPECT_EQ(r.pad_top + (r.in_end - r.in_begin) + r.pad_bottom,
                    (r.out_end - r.out_begin - 1) * chain[k].stride + extent);
        }
      }
    }
}

struct bad_geometry {
  std::string name;
  std::vector<band_layer> chain;
  std::string message;
};

TEST(BandGeometry, OutOfRangeOrUnchainedLayersAreRefusedNamingTheLayer) {
  const band_layer ok = conv_rows(3, 1, 1, 20, 4, 4);
  band_layer no_kernel = ok, no_stride = ok, neg_pad = ok, no_rows = ok, no_bytes = ok, too_many = ok;
  no_kernel.kernel = 0;
  no_stride.stride = 0;
  neg_pad.pad = -1;
  no_rows.in_rows = 0;
  no_bytes.out_row_bytes = 0;
  too_many.out_rows = 30;
  band_layer other_rows = ok, other_bytes = ok;
  other_rows.in_rows = 19;
  other_bytes.in_row_bytes = 8;
  const std::vector<bad_geometry> cases{
      {"kernel", {ok, no_kernel}, "band layer 1: kernel 0"},
      {"stride", {no_stride}, "band layer 0: kernel 3, stride 0"},
      {"pad", {ok, ok, neg_pad}, "band layer 2: "},
      {"rows", {no_rows}, "band layer 0: 0 input rows"},
      {"bytes", {ok, no_bytes}, "band layer 1: rows of no bytes"},
      {"output_rows", {too_many}, "band layer 0: 30 output rows do not fit 20 input rows"},
      {"unchained_rows", {ok, other_rows}, "band layer 1: reads 19 rows, the layer before makes 20"},
      {"unchained_bytes", {ok, other_bytes}, "band layer 1: reads rows of 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      onednn::check_band_layers(c.chain);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_THROW(onednn::plan_bands(c.chain, band_limits{}), std::invalid_argument);
  }
  // Rows outside the last output.
  for (auto [b, e] : {std::pair{-1, 3}, {5, 5}, {18, 21}}) {
    SCOPED_TRACE(std::to_string(b) + ".." + std::to_string(e));
    EXPECT_THROW(onednn::rows_for_band({ok}, b, e), std::invalid_argument);
  }
  EXPECT_THROW(onednn::bands_of({ok}, 0), std::invalid_argument);
  EXPECT_THROW(onednn::rows_for_band({}, 0, 1), std::invalid_argument);
}

// ZF's leading layers at 600 x 800 in fp32: conv1 (96 x 400 values a
// row), pool1 (96 x 201), conv2 (256 x 101), pool2, conv3 (384 x 51).
std::vector<band_layer> zf_run() {
  const std::size_t f = 4;
  const band_layer c1 = conv_rows(7, 2, 3, 600, 3 * 800 * f, 96 * 400 * f);
  const band_layer p1 = pool_rows(3, 2, 1, c1.out_rows, 96 * 400 * f, 96 * 201 * f);
  const band_layer c2 = conv_rows(5, 2, 2, p1.out_rows, 96 * 201 * f, 256 * 101 * f);
  const band_layer p2 = pool_rows(3, 2, 1, c2.out_rows, 256 * 101 * f, 256 * 51 * f);
  const band_layer c3 = conv_rows(3, 1, 1, p2.out_rows, 256 * 51 * f, 384 * 51 * f);
  return {c1, p1, c2, p2, c3};
}

TEST(PlanBands, KeepsToItsLimitsAndBandsOnlyWhenThePeakFallsByTheSaving) {
  const std::vector<band_layer> run = zf_run();
  for (int max_bands : {2, 8, 16, 64})
    for (double extra : {0.01, 0.05, 0.25}) {
      SCOPED_TRACE(std::to_string(max_bands) + " bands, extra " + std::to_string(extra));
      band_limits limits;
      limits.max_bands = max_bands;
      limits.max_extra_work = extra;
      const auto plan = onednn::plan_bands(run, limits);
      // conv1 and pool1 alone: 46 + 12 MB at once against 6 + 12 + bands.
      ASSERT_GE(plan.layers, 2u);
      EXPECT_LE(static_cast<int>(plan.bands.size()), max_bands);
      EXPECT_GE(plan.bands.size(), 2u);
      EXPECT_LE(plan.extra_work, extra);
      EXPECT_LE(plan.peak_bytes + limits.min_saving, plan.whole_peak_bytes);
      const std::vector<band_layer> chain(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(plan.layers));
      const auto bands = onednn::bands_of(chain, plan.rows);
      ASSERT_EQ(bands.size(), plan.bands.size());
      for (std::size_t b = 0; b < bands.size(); ++b) EXPECT_TRUE(bands[b] == plan.bands[b]) << "band " << b;
    }
  // The unbanded peak: conv1's input and output, or its output and pool1's.
  const auto plan = onednn::plan_bands(run, band_limits{});
  EXPECT_EQ(plan.whole_peak_bytes, std::size_t{300} * 96 * 400 * 4 + std::size_t{151} * 96 * 201 * 4);
}

TEST(PlanBands, GivesEveryThreadItsShareOfWorkPerBandOrDoesNotBand) {
  const std::vector<band_layer> run = zf_run();
  std::size_t last_bands = 1000;
  for (int threads : {1, 2, 8, 64, 4096}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    band_limits limits;
    limits.threads = threads;
    limits.threaded = true;
    limits.min_work_per_thread = 1e8;
    const auto plan = onednn::plan_bands(run, limits);
    if (plan.layers == 0) {
      // Only when no chain has work for two bands on these threads.
      ASSERT_GT(threads, 1);
      double all = 0;
      for (const auto& l : run) all += l.out_rows * l.row_cost;
      EXPECT_LT(all, 2.0 * threads * limits.min_work_per_thread);
      continue;
    }
    double work = 0;
    for (std::size_t k = 0; k < plan.layers; ++k) work += run[k].out_rows * run[k].row_cost;
    if (threads > 1) {
      EXPECT_LE(static_cast<double>(plan.bands.size()) * threads * limits.min_work_per_thread, work);
      EXPECT_LE(plan.extra_work, limits.max_extra_work_threaded);
    }
    // More threads, never more bands.
    EXPECT_LE(plan.bands.size(), last_bands);
    last_bands = plan.bands.size();
  }
}

TEST(PlanBands, LooserLimitsNeverRaiseThePeak) {
  for (const auto& run : {zf_run()}) {
    std::size_t last = 0;
    for (double extra : {0.01, 0.02, 0.05, 0.1, 0.5}) {
      band_limits limits;
      limits.max_extra_work = extra;
      const auto plan = onednn::plan_bands(run, limits);
      ASSERT_NE(plan.layers, 0u);
      if (last != 0) {
        EXPECT_LE(plan.peak_bytes, last) << extra;
      }
      last = plan.peak_bytes;
    }
  }
}

TEST(PlanBands, NoBandsWhenSwitchedOffOnSeveralThreadsTooSmallToSaveOrOneLayer) {
  band_limits off;
  off.enabled = false;
  EXPECT_EQ(onednn::plan_bands(zf_run(), off).layers, 0u);
  band_limits several;
  several.threads = 2;
  several.min_work_per_thread = 1e8;
  several.threaded = false;
  EXPECT_EQ(onednn::plan_bands(zf_run(), several).layers, 0u);
  several.threaded = true;
  EXPECT_NE(onednn::plan_bands(zf_run(), several).layers, 0u);
  band_limits greedy;
  greedy.min_saving = std::size_t{1} << 30;
  EXPECT_EQ(onednn::plan_bands(zf_run(), greedy).layers, 0u);
  // The sample model's first two convolutions on a small image: 16 x 200
  // then 32 x 100 values a row in fp32, under a MB in all.
  const band_layer s1 = conv_rows(3, 2, 1, 150, 3 * 200 * 4, 16 * 100 * 4);
  const band_layer s2 = conv_rows(3, 2, 1, s1.out_rows, 16 * 100 * 4, 32 * 50 * 4);
  EXPECT_EQ(onednn::plan_bands({s1, s2}, band_limits{}).layers, 0u);
  band_limits any;
  any.min_saving = 0;
  any.max_extra_work = 1;
  EXPECT_EQ(onednn::plan_bands({zf_run()[0]}, any).layers, 0u);
  EXPECT_EQ(onednn::plan_bands({}, any).layers, 0u);
}

}  // namespace
}  // namespace odp
