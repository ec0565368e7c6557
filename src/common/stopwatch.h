#pragma once
// Wall-clock differences in seconds, for the stage timers.
#include <chrono>

namespace odp {

class stopwatch {
 public:
  stopwatch() : start_(clock::now()) {}
  // Seconds since construction (or the last restart).
  double seconds() const { return std::chrono::duration<double>(clock::now() - start_).count(); }
  void restart() { start_ = clock::now(); }

 private:
  using clock = std::chrono::steady_clock;
  clock::time_point start_;
};

}  // namespace odp
