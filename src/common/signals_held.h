#pragma once
// Asynchronous signals (SIGTERM, SIGINT, a host's own SIGUSR1 and the like)
// held off the calling thread for the length of a scope. The processor back
// end's generated GEMM kernels (oneDNN's jit_avx512_common_gemm_f32, which
// the inner products take on many threads) point the stack register into a
// heap buffer while they run, so a signal delivered to such a thread writes
// its frame over the heap, however harmless its handler. The network runs
// inside a scope: signals sent meanwhile go to another thread of the process
// or wait until the scope ends, and the threads the kernels start within it
// (OpenMP's) keep them blocked for good. Faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) are never held.
#include <signal.h>

namespace odp {

class signals_held {
 public:
  signals_held() noexcept;
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t before_;
  bool held_ = false;
};

}  // namespace odp
