#include "modem/speed_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "modem/modem_port.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

const char k336[] = "KAVRO vimbra 336 Voice V2.10,";
const char k560[] = "KAVRO vimbra 560 Voice V1.20,";

// One command as the modem on COM 1 got it.
struct Command {
  uint32_t rate;
  std::string text;
  double at_seconds;
};

// The run after discovery: the modem found on COM 1, the port open at 9600.
struct ProbeRun {
  explicit ProbeRun(const std::string& description) {
    InstallExitRoutine(fp.platform, u, fp.images);
    u.Package.PackageDescription = description;
    u.PortDigit = '1';
    OpenModemPort(fp.serial, fp.exits, u, 9600);
    u.ModemFound = true;
  }

  // The modem answers every command with |answer| after |delay_ms|, but only
  // where the line really runs at |modem_line_rate|: the PC port's line runs
  // at |factor| times the rate it was opened with.
  void Modem(int factor, uint32_t modem_line_rate, std::string answer = "\r\nOK\r\n",
             uint64_t delay_ms = 40) {
    fp.serial.lines[0].on_command = [=, this](FakePort& port, const std::string& command) {
      commands.push_back({port.Rate(), command, fp.clock.seconds()});
      if (port.Rate() * factor == modem_line_rate) port.Deliver(answer, delay_ms);
    };
  }

  std::vector<uint32_t> CommandRates() const {
    std::vector<uint32_t> rates;
    for (const Command& c : commands) rates.push_back(c.rate);
    return rates;
  }

  FakePlatform fp;
  Upgrade& u = fp.upgrade;
  std::vector<Command> commands;
};

struct ProbeCase {
  const char* name;
  const char* description;
  int factor;
  uint32_t modem_line_rate;
  std::vector<uint32_t> opens;          // every open after discovery's 9600
  std::vector<uint32_t> command_rates;  // the rate of every command sent
  std::string screen;                   // what the probe wrote
  std::optional<int> outcome;
  int line_factor;
};

TEST(SpeedProbe, LeavesThePortAtTheRateForA38400Line) {
  const ProbeCase kCases[] = {
      {"336 standard port", k336, 1, 115200, {115200, 38400}, {115200}, "", std::nullopt, 1},
      {"336 2-times port",
       k336,
       2,
       115200,
       {115200, 57600, 19200},
       {115200, 115200, 115200, 57600},
       "2 * speed port found.\n",
       std::nullopt,
       2},
      {"336 4-times port",
       k336,
       4,
       115200,
       {115200, 57600, 28800, 9600},
       {115200, 115200, 115200, 57600, 57600, 57600, 28800},
       "4 * speed port found.\n",
       std::nullopt,
       4},
      {"336 silent",
       k336,
       1,
       0,
       {115200, 57600, 28800},
       {115200, 115200, 115200, 57600, 57600, 57600, 28800, 28800, 28800},
       "Com port fail.\n",
       kOutcomeComPortFail,
       1},
      {"560 standard port", k560, 1, 38400, {38400}, {38400}, "", std::nullopt, 1},
      {"560 2-times port",
       k560,
       2,
       38400,
       {38400, 19200},
       {38400, 38400, 38400, 19200},
       "2 * speed port found.\n",
       std::nullopt,
       2},
      {"560 4-times port",
       k560,
       4,
       38400,
       {38400, 19200, 9600},
       {38400, 38400, 38400, 19200, 19200, 19200, 9600},
       "4 * speed port found.\n",
       std::nullopt,
       4},
      {"560 silent",
       k560,
       1,
       0,
       {38400, 19200, 9600},
       {38400, 38400, 38400, 19200, 19200, 19200, 9600, 9600, 9600},
       "Com port fail.\n",
       kOutcomeComPortFail,
       1},
      {"neither model", "KAVRO vimbra 999 Voice V1.00,", 1, 38400, {}, {}, "", std::nullopt, 1},
  };
  for (const ProbeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeRun run(c.description);
    run.Modem(c.factor, c.modem_line_rate);
    EXPECT_EQ(run.fp.RunToEnd([&] { SpeedProbe(run.fp.modem, run.u, run.fp.answers); }), c.outcome);

    std::vector<uint32_t> opens = {9600};
    opens.insert(opens.end(), c.opens.begin(), c.opens.end());
    EXPECT_EQ(run.fp.serial.lines[0].opens, opens);
    EXPECT_EQ(run.CommandRates(), c.command_rates);
    EXPECT_EQ(run.fp.console.transcript, c.screen);
    EXPECT_EQ(run.fp.serial.line_factor, c.line_factor);
    const bool is336 = c.description == std::string(k336);
    for (size_t i = 0; i < run.commands.size(); ++i) {
      EXPECT_EQ(run.commands[i].text, is336 ? "AT" : "at");
      // The tries at one rate follow each other at the model's wait.
      if (i > 0 && run.commands[i].rate == run.commands[i - 1].rate) {
        double gap = run.commands[i].at_seconds - run.commands[i - 1].at_seconds;
        EXPECT_NEAR(gap, (is336 ? 36 : 18) * 92.0 / 1675, 0.06);
      }
    }
    if (!c.outcome) {
      ASSERT_NE(run.u.ModemPort, nullptr);
      EXPECT_EQ(run.u.ModemPort->Rate(), opens.back());
      EXPECT_EQ(run.u.ModemPort, run.fp.serial.open_port(0));
    }
  }
}

struct RateCase {
  const char* name;
  ProbeModel model;
  std::string answer;
  uint64_t delay_ms;
  bool answered;
  size_t tries;
  std::string waiting = "";  // left in the answer buffer by the search
};

TEST(ProbeRate, TriesUpToThreeTimesAtOneRate) {
  const RateCase kCases[] = {
      {"336 echo then OK", ProbeModel::k336, "AT\r\r\nOK\r\n", 40, true, 1},
      {"560 echo then OK", ProbeModel::k560, "at\r\r\nOK\r\n", 40, true, 1},
      {"336 lower-case ok", ProbeModel::k336, "\r\nok\r\n", 40, false, 3},
      {"560 lower-case ok", ProbeModel::k560, "\r\nok\r\n", 40, false, 3},
      // Too late for the first 1-s try: the second one finds it at once.
      {"560 late OK", ProbeModel::k560, "OK", 1100, true, 2},
      {"336 OK within its 2 s", ProbeModel::k336, "OK", 1100, true, 1},
      // "O" at the end of one try and "K" in the next: one buffer holds all
      // tries at a rate for the 560 model, not for the 336 model.
      {"560 O and K in two tries", ProbeModel::k560, "O\r\n", 900, true, 2},
      {"336 O and K in two tries", ProbeModel::k336, "O\r\n", 1900, false, 3},
      // The search's "OK" still in the buffer is no answer at the new rate.
      {"560 silent, the search's OK waiting", ProbeModel::k560, "", 40, false, 3, "OK"},
      {"336 silent, the search's OK waiting", ProbeModel::k336, "", 40, false, 3, "OK"},
  };
  for (const RateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeRun run(c.model == ProbeModel::k336 ? k336 : k560);
    run.fp.serial.lines[0].on_command = [&](FakePort& port, const std::string& command) {
      run.commands.push_back({port.Rate(), command, run.fp.clock.seconds()});
      if (!c.answer.empty()) port.Deliver(c.answer, c.delay_ms);
      // The split answer's "K" comes 200 ms after its "O".
      if (c.answer == "O\r\n") port.Deliver("K\r\n", c.delay_ms + 200);
    };
    run.fp.answers.Assign(c.waiting);
    EXPECT_EQ(ProbeRate(run.fp.modem, run.u, run.fp.answers, 38400, c.model), c.answered);
    EXPECT_EQ(run.commands.size(), c.tries);
    EXPECT_EQ(run.fp.serial.lines[0].opens, (std::vector<uint32_t>{9600, 38400}));
    // Only the reopen flushes; the tries do not.
    EXPECT_EQ(static_cast<FakePort&>(*run.u.ModemPort).flushes, 1);
  }
}

}  // namespace
}  // namespace kavro
