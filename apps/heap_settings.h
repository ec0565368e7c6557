#pragma once
// The allocator settings of the command-line tool's process. The library
// leaves the host's allocator alone; the tool (and the benchmarks that
// stand for it) set these at their start.
namespace odp::host {

// Keeps large blocks on the heap for reuse: glibc's defaults hand blocks
// above a moving threshold back to the system (mmap, heap trimming) and
// fetch them anew for every image, and the network's blobs and the images
// are such blocks. Sets the mmap threshold to 32 MiB and the trim
// threshold to 64 MiB.
void keep_large_blocks_on_heap();

}  // namespace odp::host
