/*
 * Asks the processor once on x86-64; elsewhere the answer is false.
 */
#include "network/processor_avx2.h"

namespace odp {

bool processor_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace odp
