/*
 * Sleeps in ppoll until a descriptor is ready or an absolute monotonic deadline passes.
 */
#include "platform/ready_wait.h"

#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace kavro {

int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) {
  for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
  timespec timeout;
  const timespec* until = nullptr;
  if (deadline_ns != kNoDeadline) {
    int64_t left_ns = deadline_ns - MonotonicNs();
    // A passed deadline still polls once without sleeping; ppoll rejects negative times.
    if (left_ns < 0) left_ns = 0;
    timeout = {static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    until = &timeout;
  }
  int ready = ppoll(fds, count, until, nullptr);
  // A signal reads as a timeout, with revents still zero from above.
  if (ready < 0 && errno == EINTR) return 0;
  return ready;
}

}  // namespace kavro
