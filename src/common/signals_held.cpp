/*
 * Blocks signals for the calling thread on construction and puts its earlier mask back on
 * destruction, so nested scopes unwind correctly.
 */
#include "common/signals_held.h"

#include <pthread.h>

#include <initializer_list>

namespace odp {

signals_held::signals_held() noexcept {
  sigset_t held;
  ::sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) ::sigdelset(&held, fault);
  held_ = ::pthread_sigmask(SIG_BLOCK, &held, &before_) == 0;
}

signals_held::~signals_held() {
  // Skipped when blocking failed, as there is then no saved mask to restore.
  if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace odp
