#include "openmp_settings.h"

#include <cstdlib>

#include <unistd.h>

namespace odp::host {
namespace {

bool set_before_libraries = false;

// Runs from the executable's .preinit_array, before the initialisers of
// any shared library: GNU OpenMP reads the variable as it loads, after this.
void passive_wait_policy(int, char**, char**) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  set_before_libraries = ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) == 0;
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const preinit_wait_policy)(int, char**, char**) =
    passive_wait_policy;

}  // namespace

void let_idle_openmp_threads_sleep(char** argv) {
  if (set_before_libraries || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  // The early setting did not run (a program that cannot have one): set
  // now, it needs a new start to reach OpenMP.
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: the run goes on with OpenMP's defaults.
}

}  // namespace odp::host
