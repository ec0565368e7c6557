#pragma once
// Bands of rows for the leading spatial layers of a sequence (convolution,
// ReLU, LRN across channels, pooling): the chain's last output is made
// band by band, each layer of the chain computing just the rows of its own
// output that the next layer's band reads (its window backwards: kernel,
// stride, padding, dilation), so that the chain's intermediate outputs
// never exist whole. Plain values only: the geometry of each layer along
// the rows in, the rows each layer reads and writes per band out.
//
// The rule: of every chain that starts at the run's first layer (two
// layers or more) and every band height whose bands number at most
// `max_bands`, recompute at most `max_extra_work` of the chain's work
// (the rows that neighbouring bands share) and, on more than one thread,
// give each of the `threads` threads at least `min_work_per_thread` of
// the chain's work per band (each band's step is a parallel region whose
// threads meet at its end: on a busy machine each such meeting waits for
// the last thread to be scheduled) and recompute at most
// `max_extra_work_threaded` (on one thread the bands' smaller working set
// pays for their recomputed rows; on several, measured, it does not), the
// plan takes the one with the lowest peak of live activation bytes (whole
// values and band buffers, in steps of `peak_step`); at the same peak the
// shorter chain, then the fewer bands. It bands only when that peak is at
// least `min_saving` below the unbanded one. `threaded` off leaves
// instances of more than one thread whole. Under these limits, side by
// side on eight processors of an idle machine, the banded VGG16 trunk (its
// first three layers in bands) took 1.00 x the time of the whole one in
// fp32 and bf16 with 0.63 x its activations, and ZF on eight threads is not
// banded; on one thread ZF and VGG16 take 0.96 to 1.02 x (bench/bands_bench).
#include <cstddef>
#include <vector>

namespace odp::onednn {

// One layer of a chain along the rows. A layer's input is the output of
// the layer before it (in_rows = that layer's out_rows).
struct band_layer {
  int kernel = 1, stride = 1, pad = 0, dilation = 1;  // pad: rows of padding before the input
  int in_rows = 0, out_rows = 0;                      // of its whole input and output
  std::size_t in_row_bytes = 0, out_row_bytes = 0;    // bytes of one row (every image, channel and column)
  double row_cost = 0;                                // work per output row (multiply-accumulates, values)
};

// What one layer reads and writes for one band.
struct band_rows {
  int out_begin = 0, out_end = 0;   // rows of its whole output
  int in_begin = 0, in_end = 0;     // rows of its whole input
  int pad_top = 0, pad_bottom = 0;  // padding rows its windows reach before and after the input
  bool operator==(const band_rows& o) const {
    return out_begin == o.out_begin && out_end == o.out_end && in_begin == o.in_begin && in_end == o.in_end &&
           pad_top == o.pad_top && pad_bottom == o.pad_bottom;
  }
};

struct band_limits {
  bool enabled = true;
  int max_bands = 16;             // bounds the steps (and waits for threads) per pass
  double max_extra_work = 0.05;   // recomputed rows' share of the chain's work
  int threads = 1;                        // the threads the steps run on
  bool threaded = true;                   // band instances of more than one thread
  double min_work_per_thread = 1e9;       // row_cost units (multiply-accumulates) per band
  double max_extra_work_threaded = 0.01;
  std::size_t min_saving = std::size_t{8} << 20;
  std::size_t peak_step = std::size_t{1} << 20;  // peaks compared in steps of this many bytes
};

struct band_plan {
  std::size_t layers = 0;  // the chain: the run's first `layers` layers; 0: no bands
  int rows = 0;            // rows of the chain's last output per band (the last band may have fewer)
  std::vector<std::vector<band_rows>> bands;  // per band, per layer of the chain
  std::size_t peak_bytes = 0;        // live activation bytes at the peak, banded as planned
  std::size_t whole_peak_bytes = 0;  // the same unbanded
  double extra_work = 0;             // recomputed work over the chain's own
};

// Throws std::invalid_argument naming the layer (by its position) whose
// geometry is out of range or does not follow from the layer before it.
void check_band_layers(const std::vector<band_layer>& chain);

// Rows of each layer of `chain` for the rows [begin, end) of its last
// output, the first layer first. Throws std::invalid_argument for rows
// outside that output, or when a layer's band would read no input row.
std::vector<band_rows> rows_for_band(const std::vector<band_layer>& chain, int begin, int end);

// The bands of `rows` rows each of the chain's last output (the last band
// what is left), top to bottom.
std::vector<std::vector<band_rows>> bands_of(const std::vector<band_layer>& chain, int rows);

// The plan for a run of bandable layers (check_band_layers holds for it).
band_plan plan_bands(const std::vector<band_layer>& run, const band_limits& limits);

}  // namespace odp::onednn
