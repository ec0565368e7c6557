// Worker counts for the parallel folder run.
#include <od_pred/host/worker_count.h>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace odp {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int auto_workers(std::uintmax_t weights_bytes, int cpus) {
  if (weights_bytes > large_network_bytes || cpus <= 1) return 1;
  return std::min(cpus, max_auto_workers);
}

int threads_per_worker(int cpus, int workers) { return std::max(1, cpus / std::max(1, workers)); }

}  // namespace odp
