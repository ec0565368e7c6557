#pragma once
// How many workers a parallel folder run uses, and how the processor
// threads are shared out among them.
//
// The workers of a run share one copy of the network's weights where the
// network allows it (on the processor's oneDNN back end: caffe::Net::
// executor_of); each then adds only its activations and scratch. --workers
// auto takes one worker per processor, as many as the memory available
// holds:
//
//   N = max(1, min(processors, available / per_worker))
//
// `available`: MemAvailable of /proc/meminfo, or what the process's memory
// cgroup leaves (its limit less its usage, cgroup v2 or v1) where that is
// less, read once the first network is loaded (so the one shared copy of
// the weights is already taken from it). `per_worker`: for a network whose
// weights are shared, 5/4 of the trunk's activation memory at the largest
// input the detector feeds (TEST_MAX_SIZE x TEST_SCALES, the larger of both
// orientations), the quarter standing for the heads, oneDNN's scratch and
// the images in flight; for one that is not shared (the OpenCV back end, or
// a layer only OpenCV's layer object runs), twice the resident memory that
// loading the first network took (its own copy of the weights and set-up,
// and as much again for its activations).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace odp {

class od_pred;

// Processors this process may run on (its affinity mask; at least 1).
int usable_cpus();

// The memory figures --workers auto weighs, in bytes.
struct worker_memory {
  std::uint64_t available = 0;   // free for further workers now
  std::uint64_t per_worker = 0;  // what each worker takes (0: unknown)
};

// The rule above: max(1, min(cpus, available / per_worker)); with
// per_worker unknown (0), one worker per processor.
int auto_workers(const worker_memory& memory, int cpus);

// MemAvailable of a /proc/meminfo text, in bytes; nothing when it has none.
std::optional<std::uint64_t> mem_available(std::string_view meminfo);
// What a memory cgroup leaves: its limit (cgroup v2 memory.max: "max" or
// bytes; v1 memory.limit_in_bytes) less its usage (memory.current,
// memory.usage_in_bytes), 0 when the usage is past the limit; nothing for
// no limit or texts that are not numbers.
std::optional<std::uint64_t> cgroup_room(std::string_view limit, std::string_view usage);
// The memory available to this process now, as the rule above reads it.
std::uint64_t available_memory();

// --workers auto for a run whose first detector is `first`: creates its
// network (init_caffe, which the run then finds made), measures it and
// applies the rule; logs what it picked at info. A network that cannot be
// created gives 1 (the run then reports the failure as it would).
int auto_workers_for(od_pred& first, int cpus);

// The processor threads each worker's network may use so that `workers`
// networks together use about `cpus`: at least 1. (OpenCV runs one
// parallel loop at a time over its pool; loops started meanwhile by other
// threads run on their own thread, so a pool of cpus / workers threads
// keeps the total near `cpus`.)
int threads_per_worker(int cpus, int workers);

}  // namespace odp
