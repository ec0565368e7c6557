/*
 * Searches for the split of a run's leading layers into row bands that lowers peak memory. The
 * search checks the run's geometry, then tries chain lengths and band heights; each candidate is
 * cut into output bands, traced backwards to the rows each layer must read, and priced in bytes
 * and repeated work. Candidates over the work limit or saving too little are dropped. The
 * functions share no state, and a plan with zero layers means the run stays whole.
 */
#include "network/onednn/band_plan.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace odp::onednn {
namespace {

// Widens before multiplying, so large activations do not overflow int; a negative row count would
// wrap to a huge size.
std::size_t bytes_of(int rows, std::size_t row_bytes) { return static_cast<std::size_t>(rows) * row_bytes; }

// Peak bytes and work of the run with its first `chain` layers in `bands`.
struct plan_cost {
  std::size_t peak = 0;
  double extra_work = 0;
};

// Needs a chain of at least one layer, and in every band one entry per chain layer.
plan_cost cost_of(const std::vector<band_layer>& run, std::size_t chain,
                  const std::vector<std::vector<band_rows>>& bands) {
  plan_cost c;
  // Band buffers as large as their largest band.
  std::vector<std::size_t> band_out(chain, 0);
  std::size_t band_in = 0;
  double work = 0, done = 0;
  for (const auto& band : bands)
    for (std::size_t k = 0; k < chain; ++k) {
      const band_rows& r = band[k];
      band_out[k] = std::max(band_out[k], bytes_of(r.out_end - r.out_begin, run[k].out_row_bytes));
      // Only the first layer needs an input buffer of its own; each later one reads the buffer its
      // predecessor wrote.
      if (k == 0) band_in = std::max(band_in, bytes_of(r.in_end - r.in_begin, run[0].in_row_bytes));
      done += (r.out_end - r.out_begin) * run[k].row_cost;
    }
  for (std::size_t k = 0; k < chain; ++k) work += run[k].out_rows * run[k].row_cost;
  // Bands that compute 105 units for a chain of 100 give 0.05; a chain without cost gives 0
  // instead of dividing by zero.
  c.extra_work = work > 0 ? done / work - 1 : 0;
  // While the bands run: the chain's whole input and output, and the
  // band buffers one layer reads and writes.
  std::size_t widest = 0;
  // Takes the largest neighbouring pair, not the sum, because a buffer is finished with once the
  // next layer has read it.
  for (std::size_t k = 0; k < chain; ++k) widest = std::max(widest, (k == 0 ? band_in : band_out[k - 1]) + band_out[k]);
  c.peak = bytes_of(run[0].in_rows, run[0].in_row_bytes) + bytes_of(run[chain - 1].out_rows, run[chain - 1].out_row_bytes) +
           widest;
  // After them, each later layer's whole input and output.
  for (std::size_t k = chain; k < run.size(); ++k)
    c.peak = std::max(c.peak, bytes_of(run[k].in_rows, run[k].in_row_bytes) + bytes_of(run[k].out_rows, run[k].out_row_bytes));
  return c;
}

}  // namespace

void check_band_layers(const std::vector<band_layer>& chain) {
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const band_layer& l = chain[k];
    const auto bad = [&](const std::string& why) {
      return std::invalid_argument(fmt::format("band layer {}: {}", k, why));
    };
    if (l.kernel < 1 || l.stride < 1 || l.dilation < 1 || l.pad < 0)
      throw bad(fmt::format("kernel {}, stride {}, dilation {}, pad {} out of range", l.kernel, l.stride, l.dilation,
                            l.pad));
    if (l.in_rows < 1 || l.out_rows < 1) throw bad(fmt::format("{} input rows, {} output rows", l.in_rows, l.out_rows));
    // The negated comparison also refuses a NaN cost, which a plain "less than zero" test would
    // let through.
    if (l.in_row_bytes == 0 || l.out_row_bytes == 0 || !(l.row_cost >= 0)) throw bad("rows of no bytes or a negative cost");
    if (k > 0 && l.in_rows != chain[k - 1].out_rows)
      throw bad(fmt::format("reads {} rows, the layer before makes {}", l.in_rows, chain[k - 1].out_rows));
    if (k > 0 && l.in_row_bytes != chain[k - 1].out_row_bytes)
      throw bad(fmt::format("reads rows of {} bytes, the layer before makes rows of {}", l.in_row_bytes,
                            chain[k - 1].out_row_bytes));
    // The last window starts inside the input or its top padding.
    if (static_cast<long long>(l.out_rows - 1) * l.stride - l.pad >= l.in_rows)
      throw bad(fmt::format("{} output rows do not fit {} input rows", l.out_rows, l.in_rows));
  }
}

// Walks from the last layer to the first. With kernel 3, stride 1, pad 1 and 10 input rows, output
// rows [0, 4) span [-1, 5), which becomes input [0, 5) with one padding row above and none below.
std::vector<band_rows> rows_for_band(const std::vector<band_layer>& chain, int begin, int end) {
  if (chain.empty()) throw std::invalid_argument("bands of no layers");
  if (begin < 0 || end <= begin || end > chain.back().out_rows)
    throw std::invalid_argument(fmt::format("band rows [{}, {}) outside the {} output rows", begin, end,
                                            chain.back().out_rows));
  std::vector<band_rows> rows(chain.size());
  for (std::size_t k = chain.size(); k-- > 0;) {
    const band_layer& l = chain[k];
    band_rows& r = rows[k];
    r.out_begin = begin;
    r.out_end = end;
    // Window bounds in input coordinates, before clipping: negative means top padding, and the end
    // is exclusive.
    const long long first = static_cast<long long>(begin) * l.stride - l.pad;
    const long long last = static_cast<long long>(end - 1) * l.stride - l.pad +
                           static_cast<long long>(l.dilation) * (l.kernel - 1) + 1;
    r.in_begin = static_cast<int>(std::max<long long>(first, 0));
    r.in_end = static_cast<int>(std::min<long long>(last, l.in_rows));
    // Clipping leaves nothing when the windows lie wholly in padding; the planner catches this and
    // tries another height.
    if (r.in_end <= r.in_begin)
      throw std::invalid_argument(fmt::format("band rows [{}, {}) of layer {} read no input row", begin, end, k));
    // The rows clipped off become the band's own padding, so an inner band that touches neither
    // edge gets zero on both sides.
    r.pad_top = static_cast<int>(r.in_begin - first);
    r.pad_bottom = static_cast<int>(last - r.in_end);
    // What this layer reads is exactly what the layer before must produce.
    begin = r.in_begin;
    end = r.in_end;
  }
  return rows;
}

// Ten output rows in bands of 4 give [0, 4), [4, 8) and [8, 10). Outputs of the last layer never
// overlap, though the rows read for them may.
std::vector<std::vector<band_rows>> bands_of(const std::vector<band_layer>& chain, int rows) {
  if (chain.empty() || rows < 1) throw std::invalid_argument(fmt::format("bands of {} rows", rows));
  std::vector<std::vector<band_rows>> bands;
  for (int b = 0; b < chain.back().out_rows; b += rows)
    bands.push_back(rows_for_band(chain, b, std::min(b + rows, chain.back().out_rows)));
  return bands;
}

band_plan plan_bands(const std::vector<band_layer>& run, const band_limits& limits) {
  check_band_layers(run);
  band_plan best;
  if (run.empty()) return best;
  std::size_t whole = 0;
  for (const auto& l : run) whole = std::max(whole, bytes_of(l.in_rows, l.in_row_bytes) + bytes_of(l.out_rows, l.out_row_bytes));
  best.whole_peak_bytes = whole;
  // The unbanded peak is already filled in, so callers get it even when no banding is tried.
  if (!limits.enabled || (limits.threads > 1 && !limits.threaded)) return best;
  std::size_t best_steps = 0;
  for (std::size_t chain = 2; chain <= run.size(); ++chain) {
    const std::vector<band_layer> layers(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(chain));
    const int out_rows = layers.back().out_rows;
    double work = 0;
    for (const auto& l : layers) work += l.out_rows * l.row_cost;
    // On one thread a band's steps wait for no other thread.
    const double by_work = limits.threads <= 1 ? limits.max_bands
                                               : work / (limits.threads * std::max(limits.min_work_per_thread, 1.0));
    // Truncates: 2e10 units of work on 8 threads at 1e9 each allow 2.5, hence 2 bands.
    const int most = static_cast<int>(std::min<double>(std::max(limits.max_bands, 1), by_work));
    // A longer chain has more work and may still qualify; skipping also keeps zero out of the
    // division below.
    if (most < 2) continue;
    // Rounded up so the band count stays within the limit: 100 rows and 16 bands give 7 rows, thus
    // 15 bands.
    const int fewest = (out_rows + most - 1) / most;
    // Taller bands first: at the same peak the fewer bands win, and a
    // longer chain wins only with a lower peak.
    for (int rows = out_rows - 1; rows >= fewest; --rows) {
      std::vector<std::vector<band_rows>> bands;
      try {
        bands = bands_of(layers, rows);
      } catch (const std::invalid_argument&) {
        continue;  // a band reading only padding
      }
      const plan_cost c = cost_of(run, chain, bands);
      if (c.extra_work > (limits.threads > 1 ? std::min(limits.max_extra_work, limits.max_extra_work_threaded)
                                             : limits.max_extra_work))
        continue;
      const std::size_t step = std::max<std::size_t>(limits.peak_step, 1);
      const std::size_t steps = (c.peak + step - 1) / step;
      // Equal steps keep the earlier find, which makes the loop order the tie-break. The layer
      // count marks whether a best exists, since its step count starts at zero.
      if (best.layers != 0 && steps >= best_steps) continue;
      // Adding the saving to the peak avoids the unsigned wraparound that subtracting a peak
      // larger than the whole would cause.
      if (c.peak + limits.min_saving > whole) continue;
      best.layers = chain;
      best.rows = rows;
      best.bands = std::move(bands);
      best.peak_bytes = c.peak;
      best.extra_work = c.extra_work;
      best_steps = steps;
    }
  }
  return best;
}

}  // namespace odp::onednn
