#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/console.h"

namespace kavro {

namespace {

volatile sig_atomic_t g_pending_signal = 0;

void NoteSignal(int signal_number) {
  if (g_pending_signal == 0) g_pending_signal = signal_number;
}

}  // namespace

void ExitChain::Push(Routine routine) { routines_.push_back(std::move(routine)); }

void ExitChain::Terminate(int status) {
  terminating_ = true;
  // Each routine leaves the stack before it runs, so none is entered twice,
  // even when it ends the run itself.
  while (!routines_.empty()) {
    Routine routine = std::move(routines_.back());
    routines_.pop_back();
    routine(status);
  }
  for (const std::string& line : reports_) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  reports_.clear();
  throw Termination{status};
}

void ExitChain::FailIo(int number, const std::string& what) {
  AddReport("kavro-upgrade: " + what + " (I/O failure " + std::to_string(number) + ")");
  Terminate(number);
}

// Device names, paths and the system's own texts come from outside the
// program: a control character among them must not reach the terminal that
// standard error often is.
void ExitChain::AddReport(const std::string& line) { reports_.push_back(VisibleText(line)); }

void ExitChain::CheckSignals() {
  if (terminating_) return;
  int signal_number = PendingSignal();
  if (signal_number != 0) Terminate(128 + signal_number);
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR and the loop around it sees
  // the flag at once.
  action.sa_flags = 0;
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    sigaction(signal_number, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() { return g_pending_signal; }

std::string RunningProgramPath() { return "/proc/self/exe"; }

}  // namespace kavro
