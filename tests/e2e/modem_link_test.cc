// Finding, probing and identifying the modem with the real programs: the
// packed utility in a terminal and simulated modems as its COM ports.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/speed_probe_cases.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Declines the upload once the modem has been identified: the quickest way
// to end a run that got that far.
void DeclineUpload(UpgradeFixture& fx) {
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  ASSERT_TRUE(fx.WaitForText("There was not selected any firmware."));
  EXPECT_EQ(fx.WaitExit(), 5);
}

TEST(EndToEndDiscovery, ModemOnCom2IsFoundAfterCom1AndTheRestAreNeverOpened) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--no-answer"});
  fx.AddModem(2);
  // Modems that would answer: the search must stop before it reaches them.
  fx.AddModem(3);
  fx.AddModem(4);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(4, "Found COM 1 2 3 4"));
  ASSERT_TRUE(fx.WaitForRow(5, "Testing COM1"));
  EXPECT_EQ(fx.Row(6), "");  // COM 1 gets its full 4 s before it is given up
  ASSERT_TRUE(fx.WaitForRow(6, "No response on COM1"));
  ASSERT_TRUE(fx.WaitForRow(7, "Testing COM2"));
  ASSERT_TRUE(fx.WaitForRow(8, "Modem found on COM2"));
  DeclineUpload(fx);

  EXPECT_TRUE(fx.Opened(1));
  EXPECT_TRUE(fx.Opened(2));
  EXPECT_FALSE(fx.Opened(3));
  EXPECT_FALSE(fx.Opened(4));
  EXPECT_THAT(fx.StopModem(1).commands, ::testing::ElementsAre("ATZ"));
  EXPECT_THAT(fx.StopModem(3).commands, IsEmpty());
  EXPECT_THAT(fx.StopModem(4).commands, IsEmpty());
}

TEST(EndToEndDiscovery, ALineThatGoesDuringTheSearchIsOnePortWithoutAModem) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--hangup-on", "ATZ"});
  fx.AddModem(2);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(4, "Found COM 1 2"));
  ASSERT_TRUE(fx.WaitForRow(6, "No response on COM1"));
  ASSERT_TRUE(fx.WaitForRow(7, "Testing COM2"));
  ASSERT_TRUE(fx.WaitForRow(8, "Modem found on COM2"));
  DeclineUpload(fx);
  std::vector<std::string> lost;
  std::istringstream lines(fx.session().StandardError());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("lost the line") != std::string::npos) lost.push_back(line);
  }
  ASSERT_EQ(lost.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lost[0], HasSubstr("COM1 (" + fx.port(1) + ")"));
  EXPECT_THAT(fx.StopModem(2).commands, ::testing::ElementsAre("ATZ", "at", "ATI3"));
}

TEST(EndToEndDiscovery, PortChosenByHandIsTheOnlyOneTested) {
  struct Case {
    const char* name;
    const char* keys;    // at the port question
    const char* number;  // at the question for the COM port's number
    std::vector<std::string> modem_flags;
    const char* result;  // row 13
    int status;
  } const kCases[] = {
      {"S and COM 3", "x9S", "53", {}, "Modem found on COM3", 5},
      {"s and COM 3", "s", "3", {}, "Modem found on COM3", 5},
      {"silent modem", "S", "3", {"--no-answer"}, "No response on COM3", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1);  // listed and answering, but not the one chosen
    fx.AddModem(3, c.modem_flags);
    fx.Start();
    ASSERT_TRUE(fx.PassOpeningQuestions(c.keys));
    ASSERT_TRUE(fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?"));
    // Typed once the question shows: keys typed before it are dropped.
    fx.Type(c.number);
    ASSERT_TRUE(fx.WaitForRow(12, "Testing COM3"));
    ASSERT_TRUE(fx.WaitForRow(13, c.result));
    if (c.status == 5) {
      DeclineUpload(fx);
    } else {
      ASSERT_TRUE(fx.WaitForRow(14, "There was not found a modem."));
      EXPECT_EQ(fx.WaitExit(), c.status);
    }
    for (int row = 4; row <= 10; ++row) EXPECT_EQ(fx.Row(row), "") << "row " << row;
    EXPECT_FALSE(fx.Opened(1));
    EXPECT_THAT(fx.WorkFiles(), ::testing::Not(::testing::Contains("tmp.001")));
  }
}

TEST(EndToEndDiscovery, NoPortListedEndsWithoutAModem) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.Start();  // COM 1 to COM 4 all "none"
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(4, "Found COM"));
  ASSERT_TRUE(fx.WaitForRow(5, "There was not found a modem."));
  EXPECT_EQ(fx.WaitExit(), 3);
}

// A port that another program holds locked is not taken from it: the search
// passes it over, says who holds it, and goes on.
TEST(EndToEndDiscovery, BusyPortIsPassedOverAndSaysWhoHoldsIt) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(2);
  fx.AddModem(3);
  int holder = ::open(fx.port(2).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(4, "Found COM 3"));
  ASSERT_TRUE(fx.WaitForRow(5, "Testing COM3"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM3"));
  DeclineUpload(fx);
  ::close(holder);

  std::vector<std::string> naming;
  std::istringstream lines(fx.session().StandardError());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(fx.port(2)) != std::string::npos) naming.push_back(line);
  }
  ASSERT_EQ(naming.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(naming[0], HasSubstr("(pid " + std::to_string(getpid()) + ", user "));
  EXPECT_THAT(naming[0], HasSubstr(") has it open"));
  EXPECT_THAT(fx.StopModem(2).commands, IsEmpty());
}

// The rates of every open of the line, as the trace has them.
std::vector<uint32_t> ProgrammedRates(const std::string& trace) {
  std::vector<uint32_t> rates;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" open ") == std::string::npos && line.find(" reopen ") == std::string::npos) {
      continue;
    }
    size_t at = line.rfind(" at ");
    if (at == std::string::npos || line.find("! ") != std::string::npos) continue;
    rates.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 4))));
  }
  return rates;
}

class EndToEndSpeedProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EndToEndSpeedProbe, EndsWithTheLineAt38400) {
  const ProbeCase& c = GetParam();
  UpgradeFixture fx({.description = c.description});
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, ProbeModemFlags(c));
  fx.Start(fx.Traced());
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM1"));
  // A faster port is announced on the row below the search; a standard one
  // is not announced at all.
  const bool announced = *c.announcement != '\0';
  ASSERT_TRUE(
      fx.WaitForRow(announced ? 8 : 7, "2 Identifying modem on COM1", std::chrono::seconds(30)));
  if (announced) {
    EXPECT_EQ(fx.Row(7), c.announcement);
  } else {
    EXPECT_THAT(fx.Screen(), ::testing::Not(HasSubstr("speed port found.")));
  }
  DeclineUpload(fx);

  EXPECT_EQ(fx.LineRateAt(1, "ATI3"), 38400u) << fx.modem(1).Log();
  const std::string trace = ReadFileBytes(fx.trace_path());
  EXPECT_EQ(ProgrammedRates(trace), c.rates) << trace;
}

INSTANTIATE_TEST_SUITE_P(Ports, EndToEndSpeedProbe, ::testing::ValuesIn(ProbeCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// A 560 modem that answers the search but never in time for the probe: its
// answers come 3.55 s late, inside the search's 4 s and past the three 1 s
// tries at each rate, and an answer meant for a rate already left is lost.
TEST(EndToEndSpeedProbeFailure, Model560WithoutAnswerEndsWithComPortFail) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--late-answer", "3550"});
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM1"));
  ASSERT_TRUE(fx.WaitForRow(7, "Com port fail.", std::chrono::seconds(30)));
  EXPECT_EQ(fx.WaitExit(), 12);
  EXPECT_THAT(fx.StopModem(1).commands,
              ::testing::ElementsAre("ATZ", "at", "at", "at", "at", "at", "at", "at", "at", "at"));
}

TEST(EndToEndIdentification, VersionsAndModelsDecideTheOffer) {
  struct Case {
    const char* name;
    std::vector<std::string> modem_flags;
    std::vector<std::string> arguments;
    bool asked;
    const char* present_version;  // shown with the question
    const char* message;
    int status;
  } const kCases[] = {
      {"versions equal", {"--version", "1.20"}, {}, false, "", "The Modem is already upgraded.", 6},
      {"equal, with /O",
       {"--version", "1.20"},
       {"/O"},
       true,
       "1.20",
       "There was not selected any firmware.",
       5},
      {"declined", {}, {}, true, "1.10", "There was not selected any firmware.", 5},
      {"other model",
       {"--model", "KAVRO vimbra 336 Voice"},
       {},
       false,
       "",
       "The modem does not match this upgrade.",
       4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1, c.modem_flags);
    RunOptions run;
    run.arguments = c.arguments;
    fx.Start(run);
    ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    ASSERT_TRUE(fx.WaitForRow(7, "2 Identifying modem on COM1"));
    if (c.asked) {
      ASSERT_TRUE(fx.WaitForRow(11, kUploadQuestion));
      EXPECT_EQ(fx.Row(9), std::string("Present Modem firmware version is : ") + c.present_version);
      EXPECT_EQ(fx.Row(10), "This program will upgrade your Modem firmware to version : 1.20");
      fx.Type("xN");
    }
    ASSERT_TRUE(fx.WaitForText(c.message));
    EXPECT_EQ(fx.WaitExit(), c.status);
    if (!c.asked) {
      EXPECT_THAT(fx.Screen(), ::testing::Not(HasSubstr(std::string(kUploadQuestion))));
    }
    EXPECT_THAT(fx.WorkFiles(), ::testing::Not(::testing::Contains("tmp.002")));
  }
}

}  // namespace
}  // namespace kavro
