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

// What the sleep that ended the latest wake-up saw: the descriptors it
// watched for input and found without any.
constexpr size_t kRememberedFds = 4;
int g_quiet_fds[kRememberedFds];
size_t g_quiet_count = 0;
uint64_t g_quiet_wake = 0;
int64_t g_quiet_ns = 0;

void RememberReady(const pollfd* fds, size_t count, int ready) {
  g_quiet_count = 0;
  // A failed or interrupted sleep tells nothing of its descriptors.
  if (ready < 0) return;
  for (size_t i = 0; i < count && g_quiet_count < kRememberedFds; ++i) {
    if (fds[i].fd >= 0 && (fds[i].events & POLLIN) != 0 && fds[i].revents == 0) {
      g_quiet_fds[g_quiet_count++] = fds[i].fd;
    }
  }
  // The wake-up that this sleep ends (CountWake counts it on the way out).
  g_quiet_wake = g_wakes + 1;
  g_quiet_ns = MonotonicNs();
}

// Counts the wake-up whichever way the wait ends.
struct CountWake {
  ~CountWake() { ++g_wakes; }
};

}  // namespace

void WatchSleeps(SleepObserver* observer) { Observers().push_back(observer); }

void UnwatchSleeps(SleepObserver* observer) { std::erase(Observers(), observer); }

uint64_t WakeCount() { return g_wakes; }

bool QuietAtLastWake(int fd, int64_t& seen_ns) {
  if (g_quiet_wake != g_wakes) return false;
  for (size_t i = 0; i < g_quiet_count; ++i) {
    if (g_quiet_fds[i] == fd) {
      seen_ns = g_quiet_ns;
      return true;
    }
  }
  return false;
}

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
  // them in, and one that came in between then ends the sleep at once. A
  // busy stretch keeps them blocked between its sleeps already.
  const sigset_t* held = SignalsHeldBetweenSleeps::SleepMask();
  static const sigset_t waking = WakingSignals();
  sigset_t outside;
  if (held == nullptr) {
    pthread_sigmask(SIG_BLOCK, &waking, &outside);
  } else {
    outside = *held;
  }
  if (PendingSignal() != 0) {
    if (held == nullptr) pthread_sigmask(SIG_SETMASK, &outside, nullptr);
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
  if (held == nullptr) pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  RememberReady(fds, count, ready);
  if (ready < 0 && error == EINTR) {
    g_quiet_count = 0;
    return 0;
  }
  errno = error;
  return ready;
}

}  // namespace kavro
