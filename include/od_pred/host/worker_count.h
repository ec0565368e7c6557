#pragma once
// How many workers a parallel folder run uses, and how the processor
// threads are shared out among them.
#include <cstdint>
#include <string>

namespace odp {

// Networks whose weights file is larger than this already keep most
// processors busy on their own; more workers would only multiply memory.
inline constexpr std::uintmax_t large_network_bytes = 100ull * 1000 * 1000;

// Processors this process may run on (its affinity mask; at least 1).
int usable_cpus();

// The worker count --workers auto picks: 1 for a large network (weights
// above large_network_bytes) or a single processor; otherwise one worker
// per processor, at most max_auto_workers (each worker holds a network).
inline constexpr int max_auto_workers = 8;
int auto_workers(std::uintmax_t weights_bytes, int cpus);

// The processor threads each worker's network may use so that `workers`
// networks together use about `cpus`: at least 1. (OpenCV runs one
// parallel loop at a time over its pool; loops started meanwhile by other
// threads run on their own thread, so a pool of cpus / workers threads
// keeps the total near `cpus`.)
int threads_per_worker(int cpus, int workers);

}  // namespace odp
