#pragma once
// One timed stage of a prediction: runs the step, adds its wall-clock
// seconds to the stage's timer and logs "{label}={seconds:.3f},
// tm_total={seconds since the prediction began:.3f}" at debug level.
#include <utility>

#include <od_pred/log.h>

#include "common/stopwatch.h"

namespace odp {

template <class Step>
auto timed_stage(const char* label, double& timer, const stopwatch& since_start, Step&& step) {
  const stopwatch clock;
  auto result = std::forward<Step>(step)();
  const double seconds = clock.seconds();
  timer += seconds;
  log::debug("{}={:.3f}, tm_total={:.3f}", label, seconds, since_start.seconds());
  return result;
}

}  // namespace odp
