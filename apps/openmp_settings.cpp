#include "openmp_settings.h"

#include <cstdlib>

#include <unistd.h>

namespace odp::host {

void let_idle_openmp_threads_sleep(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: the run goes on with OpenMP's defaults.
}

}  // namespace odp::host
