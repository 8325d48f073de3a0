// The exit chain and the signal flags. The cases that raise a signal run in a
// child process of their own (a death test), so the handlers never touch the
// test program itself.
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

std::optional<int> RunToEnd(const std::function<void()>& body) {
  try {
    body();
  } catch (const Termination& end) {
    return end.status;
  }
  return std::nullopt;
}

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
