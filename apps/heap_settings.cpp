/*
 * Sets both thresholds through mallopt, which also ends glibc's dynamic adjustment.
 */
#include "heap_settings.h"

#include <malloc.h>

namespace odp::host {

void keep_large_blocks_on_heap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace odp::host
