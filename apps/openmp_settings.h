#pragma once
// The OpenMP settings of the command-line tool's process. oneDNN's threads
// are OpenMP's, whose runtime reads its settings from the environment once,
// as it loads, before main() runs.
namespace odp::host {

// Makes OpenMP's idle threads sleep at once instead of spinning for
// milliseconds after each parallel region: spinning threads take the
// processors from the proposal step, OpenCV's threads and other processes
// between the network's passes. When OMP_WAIT_POLICY is not set, sets it
// to PASSIVE and runs the program again with the same arguments (`argv`);
// a user's own setting is left as it is. Returns only when nothing is to be
// done or the new start failed.
void let_idle_openmp_threads_sleep(char** argv);

}  // namespace odp::host
