#pragma once
// The machine's single-precision FMA peak, for figures given as a share of
// it: twelve independent FMA chains per thread (AVX-512 when the processor
// has it, else AVX2), GFLOP/s = 2 x lanes x FMAs / s, on one thread and on
// a given number of threads at once.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/stopwatch.h"

namespace odp::bench {

constexpr long PEAK_ITERATIONS = 200'000'000;

__attribute__((target("avx512f"))) inline float fma_chains_512(long n) {
  __m512 a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm512_set1_ps(0.001f * static_cast<float>(k));
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (long i = 0; i < n; ++i)
    for (int k = 0; k < 12; ++k) a[k] = _mm512_fmadd_ps(a[k], m, c);
  __m512 s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm512_add_ps(s, a[k]);
  float out[16];
  _mm512_storeu_ps(out, s);
  return out[0];
}

__attribute__((target("avx2,fma"))) inline float fma_chains_256(long n) {
  __m256 a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_ps(0.001f * static_cast<float>(k));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (long i = 0; i < n; ++i)
    for (int k = 0; k < 12; ++k) a[k] = _mm256_fmadd_ps(a[k], m, c);
  __m256 s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_ps(s, a[k]);
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0];
}

struct peak_figures {
  double one = 0, all = 0;  // GFLOP/s: one thread; `threads` threads at once
  int threads = 1;
  const char* isa = "";
  // The all-thread figure over `threads` times the one-thread figure.
  double scaling() const { return one > 0 ? all / (threads * one) : 0; }
};

// One thread (after a warm-up run that clocks the processor up), then
// `threads` threads at once, each the same number of FMAs; the best of a few
// tries of each (other work on the processors only lowers them).
inline peak_figures measure_peak(int threads) {
  constexpr int attempts = 3;
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const int lanes = avx512 ? 16 : 8;
  const long n = PEAK_ITERATIONS / (avx512 ? 2 : 1) / 12;
  std::atomic<float> sink{0};
  const auto one_thread = [&] { sink = sink + (avx512 ? fma_chains_512(n) : fma_chains_256(n)); };
  const double flops = 2.0 * lanes * 12 * static_cast<double>(n);
  peak_figures p;
  p.isa = avx512 ? "AVX-512" : "AVX2";
  p.threads = threads < 1 ? 1 : threads;
  one_thread();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    {
      const stopwatch clock;
      one_thread();
      p.one = std::max(p.one, flops / clock.seconds() / 1e9);
    }
    std::vector<std::thread> pool;
    const stopwatch clock;
    for (int t = 0; t < p.threads; ++t) pool.emplace_back(one_thread);
    for (auto& t : pool) t.join();
    p.all = std::max(p.all, flops * p.threads / clock.seconds() / 1e9);
  }
  return p;
}

}  // namespace odp::bench
