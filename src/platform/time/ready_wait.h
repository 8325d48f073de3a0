// The one sleeping wait of the platform: for descriptors to be ready, for a
// deadline, or for a signal.
#ifndef KAVRO_PLATFORM_TIME_READY_WAIT_H_
#define KAVRO_PLATFORM_TIME_READY_WAIT_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kavro {

/// A deadline that never comes.
inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

/// Sleeps until one of the |count| descriptors of |fds| is ready for what its
/// |events| ask (or has hung up or failed), until |deadline_ns| (MonotonicNs)
/// has passed, or until a signal of WakingSignals arrives. A descriptor below
/// 0 is left out; with none left it only sleeps. Sets each |revents| and
/// returns how many are ready: 0 when the deadline passed or a signal came
/// (the caller then looks at the signal flags: ExitChain::CheckSignals), -1
/// with errno on any other failure of ppoll. A deadline that has passed makes
/// it look without sleeping.
///
/// A termination signal that has arrived already (PendingSignal), also one
/// that arrives just before the sleep begins, keeps it from sleeping: those
/// signals are blocked from the test of the flag until ppoll unblocks them.
/// So once one has come, no wait sleeps any more: the run is to end, and
/// nothing that runs while it ends (the exit routines) may wait.
int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns);

/// What has output to write out before the program goes to sleep: the
/// screen (TerminalConsole) and the trace (Trace) collect what they write and
/// hand it to the system in one call when the program is about to wait.
class SleepObserver {
 public:
  /// Called at the start of every WaitReady that may sleep, with its
  /// deadline (MonotonicNs; kNoDeadline for none). Must not call WaitReady.
  virtual void BeforeSleep(int64_t deadline_ns) = 0;

 protected:
  ~SleepObserver() = default;
};

/// |observer| is told of every sleep from now on, after those added before,
/// until UnwatchSleeps.
void WatchSleeps(SleepObserver* observer);
void UnwatchSleeps(SleepObserver* observer);
/// Tells every observer of a sleep until |deadline_ns|, as WaitReady does. A
/// test's clock, whose sleeps take no time on a time line of its own, calls it
/// for each of its sleeps.
void NotifySleep(int64_t deadline_ns);

/// How many times WaitReady has returned so far: what the program looks at
/// only once a wake-up (the keyboard) tells by it that a wake-up came.
uint64_t WakeCount();

/// True when the sleep that ended the latest wake-up (WakeCount) watched |fd|
/// for input and found none, with |seen_ns| (MonotonicNs) when it looked:
/// what arrives later wakes the next sleep that watches it, so a reader need
/// not look again in this wake-up.
bool QuietAtLastWake(int fd, int64_t& seen_ns);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TIME_READY_WAIT_H_
