// The exit chain and the signal flags. The cases that raise a signal run in a
// child process of their own (a death test), so the handlers never touch the
// test program itself.
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"

namespace kavro {
namespace {

// Gives the status carried by a Termination thrown from the body, or nullopt when the body returns
// normally, which tells "the run went on" from "ended with status 0".
std::optional<int> RunToEnd(const std::function<void()>& body) {
  try {
    body();
  } catch (const Termination& end) {
    return end.status;
  }
  return std::nullopt;
}

// The routine records the flag while Terminate runs the chain, and the flag is read again once the
// Termination has been caught, so the span must close between those two moments.
TEST(ExitChainTest, TheDownloadIsStillUnderWayForTheRoutinesAndOverAfterThem) {
  ExitChain exits;
  std::vector<bool> seen;
  exits.Push([&](int) { seen.push_back(exits.in_critical_span()); });
  exits.BeginCriticalSpan();
  EXPECT_EQ(RunToEnd([&] { exits.Terminate(143); }), 143);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_FALSE(exits.in_critical_span());
}

TEST(ExitChainTest, AHangUpDuringTheDownloadLosesTheScreenAndAStopStillEndsTheRun) {
  // Expectations failing in the child would not reach the parent, so the verdict travels as exit
  // status 0 or 1, and the pattern is matched against the child's stderr. Each raise returns only
  // after its handler has run, so the next CheckSignals already sees the signal.
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        ExitChain exits;
        std::vector<std::string> notes;
        exits.set_note_sink([&](std::string_view text) { notes.emplace_back(text); });
        exits.BeginCriticalSpan();
        raise(SIGHUP);
        bool went_on = !RunToEnd([&] { exits.CheckSignals(); }).has_value();
        bool lost = exits.screen_lost() && notes.size() == 1;
        raise(SIGUSR1);
        std::optional<int> status = RunToEnd([&] { exits.CheckSignals(); });
        std::exit(went_on && lost && status == 128 + SIGUSR1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "the screen is lost \\(hang-up \\(SIGHUP\\)\\)");
}

// Here the hang-up is already pending when the span opens, so BeginCriticalSpan itself throws,
// with 128 + SIGHUP = 129, and the screen is not marked lost.
TEST(ExitChainTest, AHangUpBeforeTheDownloadEndsTheRunWhenItBegins) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        ExitChain exits;
        raise(SIGHUP);
        std::optional<int> status = RunToEnd([&] { exits.BeginCriticalSpan(); });
        std::exit(status == 128 + SIGHUP && !exits.screen_lost() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The closing report is set first but must print last, even after a line added by a routine during
// Terminate. std::exit does not destroy the local chain, so the output can't depend on its
// destructor.
TEST(ExitChainTest, TheClosingReportIsTheLastLine) {
  EXPECT_EXIT(
      {
        ExitChain exits;
        exits.SetClosingReport("last");
        exits.Push([&](int) { exits.AddReport("from a routine"); });
        exits.AddReport("first");
        RunToEnd([&] { exits.Terminate(143); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^first\nfrom a routine\nlast\n$");
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

bool Blocked(int signal_number) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, signal_number) == 1;
}

// What the case below checks, in a child of its own: 0 when all holds.
int HeldSignalsCase() {
  InstallSignalHandlers();
  bool held = false;
  bool woken = false;
  bool open_in_routine = false;
  {
    SignalsHeldBetweenSleeps hold;
    SignalsHeldBetweenSleeps inner;  // one inside another does nothing
    held = Blocked(SIGTERM) && SignalsHeldBetweenSleeps::SleepMask() != nullptr &&
           sigismember(SignalsHeldBetweenSleeps::SleepMask(), SIGTERM) == 0;
    kill(getpid(), SIGTERM);  // held: only the next sleep lets it in
    held = held && PendingSignal() == 0;
    // Without the signal the sleep would last its 20 s.
    WaitReady(nullptr, 0, MonotonicNs() + 20'000'000'000);
    woken = PendingSignal() == SIGTERM && Blocked(SIGTERM);
    ExitChain exits;
    exits.Push([&](int) { open_in_routine = !Blocked(SIGTERM); });
    RunToEnd([&] { exits.CheckSignals(); });
  }
  const bool released = !Blocked(SIGTERM) && SignalsHeldBetweenSleeps::SleepMask() == nullptr;
  return held && woken && open_in_routine && released ? 0 : 1;
}

// A busy stretch keeps the signals blocked between its sleeps; each sleep
// lets a signal in at once, and the run's end lets them in before its
// routines run.
TEST(SignalsHeldBetweenSleepsTest, ASleepLetsTheSignalInAndTheEndOfTheRunReleasesThem) {
  EXPECT_EXIT(std::exit(HeldSignalsCase()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavro
