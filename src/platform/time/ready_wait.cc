// The one place where the program sleeps, so that no wait spins and every
// signal is seen at once.
#include "platform/time/ready_wait.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "platform/process/process.h"
#include "platform/time/clock.h"

namespace kavro {

namespace {

std::vector<SleepObserver*>& Observers() {
  static std::vector<SleepObserver*> observers;
  return observers;
}

uint64_t g_wakes = 0;

// Counts the wake-up whichever way the wait ends.
struct CountWake {
  ~CountWake() { ++g_wakes; }
};

}  // namespace

void WatchSleeps(SleepObserver* observer) { Observers().push_back(observer); }

void UnwatchSleeps(SleepObserver* observer) { std::erase(Observers(), observer); }

uint64_t WakeCount() { return g_wakes; }

void NotifySleep(int64_t deadline_ns) {
  // By index: an observer may stop watching on the way.
  std::vector<SleepObserver*>& observers = Observers();
  for (size_t i = 0; i < observers.size(); ++i) observers[i]->BeforeSleep(deadline_ns);
}

int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) {
  CountWake wake;
  for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
  // Before the signals are blocked: what the observer writes may wait for
  // room, and a signal must still cut that short.
  if (PendingSignal() == 0) NotifySleep(deadline_ns);
  // A handler that runs between the test of the flag and the sleep would go
  // unseen until the deadline: the signals stay blocked until ppoll lets
  // them in, and one that came in between then ends the sleep at once.
  static const sigset_t waking = WakingSignals();
  sigset_t outside;
  pthread_sigmask(SIG_BLOCK, &waking, &outside);
  if (PendingSignal() != 0) {
    pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    return 0;
  }
  timespec timeout;
  const timespec* until = nullptr;
  if (deadline_ns != kNoDeadline) {
    int64_t left_ns = deadline_ns - MonotonicNs();
    if (left_ns < 0) left_ns = 0;
    timeout = {static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    until = &timeout;
  }
  int ready = ppoll(fds, count, until, &outside);
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  if (ready < 0 && error == EINTR) return 0;
  errno = error;
  return ready;
}

}  // namespace kavro
