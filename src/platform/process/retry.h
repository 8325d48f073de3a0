// The one retry of a system call that a signal interrupted: retried only
// while no signal that ends the run has come, so that no call outlives one.
#ifndef KAVRO_PLATFORM_PROCESS_RETRY_H_
#define KAVRO_PLATFORM_PROCESS_RETRY_H_

#include <cerrno>

#include "platform/process/process.h"

namespace kavro {

/// Calls |call| (a system call that gives -1 and errno on a failure) again
/// as long as it fails with EINTR, unless a signal that ends the run is
/// pending (PendingSignal): then its -1 with errno EINTR goes back, and the
/// caller's next CheckSignals ends the run. A hang-up during a critical span
/// is no such signal, so the call goes on there.
template <typename Call>
auto RetryUnlessEnding(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR || PendingSignal() != 0) return result;
  }
}

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_RETRY_H_
