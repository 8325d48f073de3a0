// Runs that no person attends, with the real programs: --yes, --com, --check
// and the one JSON report on standard output that a script reads, and the
// trace that each failed run leaves under a name of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/end_to_end.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

RunOptions Unattended(std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.capture_standard_output = true;
  return options;
}

// The whole upgrade with nobody at the keyboard: nothing is typed, the log
// goes to standard error and the report tells the script what happened.
TEST(EndToEndUnattended, AnUpgradeWithYesReportsItAllInOneJsonObject) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.SetPort(3, fx.work_dir() + "/no-such-tty");
  fx.Start(Unattended({"--json", "--yes"}));
  ASSERT_EQ(fx.WaitExit(std::chrono::seconds(60)), 0) << fx.session().StandardError();

  json report;
  ASSERT_TRUE(OneReport(fx.session().StandardOutput(), report));
  EXPECT_EQ(report["schema"], 1);
  EXPECT_EQ(report["status"], 0);
  EXPECT_EQ(report["message"], std::string(kSuccessLine));
  EXPECT_EQ(report["check"], false);
  EXPECT_EQ(report["port"]["com"], 1);
  EXPECT_EQ(report["port"]["device"], fx.port(1));
  EXPECT_EQ(report["port"]["rate"], 38400);
  EXPECT_EQ(report["port"]["port_clock"], 1);
  EXPECT_EQ(report["modem"]["model"], "KAVRO vimbra 560 Voice");
  EXPECT_EQ(report["modem"]["version"], "1.10");
  EXPECT_THAT(report["modem"]["answer"].get<std::string>(), HasSubstr("V1.10"));
  EXPECT_EQ(report["package"]["description"], fx.description());
  EXPECT_EQ(report["package"]["version"], "1.20");
  EXPECT_EQ(report["package"]["loader"]["sha256"], Sha256Of(fx.loader_path()));
  EXPECT_EQ(report["package"]["flash"]["sha256"], Sha256Of(fx.flash_path()));
  EXPECT_EQ(report["sent"]["loader"], fx.loader().size()) << report.dump();
  EXPECT_EQ(report["sent"]["flash"], fx.flash().size());
  std::vector<std::string> phases;
  for (const json& phase : report["phases"]) {
    phases.push_back(phase["name"]);
    EXPECT_GE(phase["seconds"].get<double>(), 0.0);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"package", "questions", "search", "speed_probe",
                                              "identify", "extract", "download", "rom_check"}));
  // The port the search passed over, in the words of its line on standard error.
  bool named = false;
  for (const json& port : report["passed_over_ports"]) {
    if (port["com"] != 3) continue;
    named = true;
    EXPECT_EQ(port["device"], fx.work_dir() + "/no-such-tty");
    EXPECT_THAT(fx.session().StandardError(), HasSubstr(port["reason"].get<std::string>()));
  }
  EXPECT_TRUE(named) << report.dump();
  EXPECT_TRUE(report["trace"].is_null());

  EXPECT_THAT(fx.session().StandardError(), HasSubstr(std::string(kSuccessLine)));
  EXPECT_EQ(fx.ReceivedLoader(1), fx.loader());
  EXPECT_EQ(fx.ReceivedFlash(1), fx.flash());
  EXPECT_TRUE(fx.LeftNothingBehind());
}

// --com takes the port as "S" and its digit would: the search tries no other.
TEST(EndToEndUnattended, ComNamesThePortAndTheSearchTriesNoOther) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.AddModem(2);
  fx.Start(Unattended({"--com", "2", "--json", "-y"}));
  ASSERT_EQ(fx.WaitExit(std::chrono::seconds(60)), 0) << fx.session().StandardError();
  json report;
  ASSERT_TRUE(OneReport(fx.session().StandardOutput(), report));
  EXPECT_EQ(report["port"]["com"], 2);
  EXPECT_FALSE(fx.Opened(1));
  EXPECT_EQ(fx.ReceivedFlash(2), fx.flash());
}

// A check finds and identifies the modem and ends before anything is written
// or sent for the download; its status says whether an upgrade is due.
TEST(EndToEndUnattended, CheckEndsWhereTheUploadWouldBeOffered) {
  const struct {
    const char* name;
    std::vector<std::string> modem;
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } kCases[] = {
      {"due", {}, {"--check", "--json"}, 0, "the upload would be offered"},
      {"already there",
       {"--version", "1.20"},
       {"--check", "--json"},
       6,
       "The Modem is already upgraded."},
      {"forced",
       {"--version", "1.20"},
       {"--json", "--force", "--check"},
       0,
       "the upload would be offered"},
      {"the other model",
       {"--model", "KAVRO vimbra 336 Voice"},
       {"--check", "--json"},
       4,
       "The modem does not match this upgrade."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1, c.modem);
    fx.Start(Unattended(c.arguments));
    ASSERT_EQ(fx.WaitExit(std::chrono::seconds(30)), c.status) << fx.session().StandardError();
    json report;
    ASSERT_TRUE(OneReport(fx.session().StandardOutput(), report));
    EXPECT_EQ(report["status"], c.status);
    EXPECT_THAT(report["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(report["check"], true);
    EXPECT_TRUE(report["sent"]["loader"].is_null());
    // The package was judged first, as --package-info judges it.
    EXPECT_THAT(fx.session().StandardError(), HasSubstr("SHA-256"));
    const std::vector<std::string> commands = fx.StopModem(1).commands;
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT**"), 0);
    EXPECT_THAT(commands, ::testing::Contains("ATI3"));
    for (const std::string& name : fx.WorkFiles()) {
      EXPECT_THAT(name, Not(HasSubstr("kavro-upgrade."))) << "a check made a run folder";
    }
  }
}

// A check that finds no modem ends with the run's status and writes no file:
// no record of the dialogue is left in the working folder.
TEST(EndToEndUnattended, CheckWithNoModemLeavesNoFile) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--no-answer"});
  fx.Start(Unattended({"--check", "--json", "--com", "1"}));
  const std::optional<int> status = fx.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  json report;
  ASSERT_TRUE(OneReport(fx.session().StandardOutput(), report));
  EXPECT_EQ(report["status"], *status);
  EXPECT_TRUE(report["trace"].is_null()) << report.dump();
  EXPECT_EQ(fx.WorkFiles(), std::vector<std::string>{}) << fx.session().StandardError();
  EXPECT_THAT(fx.session().StandardError(), Not(HasSubstr("serial dialogue of this run is in")));
}

// Every way a run ends gives the one report: a usage error, a keyboard that
// ends before a question is answered, a signal in the middle of the upload.
TEST(EndToEndUnattended, EveryEndingGivesOneReport) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--pace"});
  const std::vector<std::string> env = {"KAVRO_COM1=" + fx.port(1), "KAVRO_COM2=none",
                                        "KAVRO_COM3=none", "KAVRO_COM4=none"};
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    int status;
    const char* name;
    const char* message;
  } kCases[] = {
      {fx.program(), {"--json", "/?"}, 64, "usage", "unknown option /?"},
      {fx.program(), {"--json"}, 107, "input_ended", "the keyboard input ended"},
      // The bare build: the failure that ends the run names its status.
      {UpgradeProgram(), {"--json", "--yes"}, 100, "no_package", "no firmware package is appended"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", c.program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string output;
    EXPECT_EQ(RunProgram(argv, &output, fx.work_dir(), env), c.status);
    json report;
    ASSERT_TRUE(OneReport(output, report));
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["status_name"], c.name);
    EXPECT_THAT(report["message"].get<std::string>(), HasSubstr(c.message));
  }

  fx.Start(Unattended({"--yes", "--json"}));
  TerminalSession& run = fx.session();
  ASSERT_TRUE(run.WaitFor(
      [&] { return run.StandardError().find("4 Uploading flash code") != std::string::npos; },
      std::chrono::seconds(30)));
  run.Kill(SIGTERM);
  ASSERT_EQ(fx.WaitExit(), 128 + SIGTERM);
  json report;
  ASSERT_TRUE(OneReport(fx.session().StandardOutput(), report));
  EXPECT_EQ(report["status"], 128 + SIGTERM);
  EXPECT_EQ(report["message"], "Stopped by signal SIGTERM.");
  EXPECT_EQ(report["status_name"], "stopped_by_signal");
  EXPECT_EQ(report["sent"]["loader"], fx.loader().size());
  EXPECT_LT(report["sent"]["flash"].get<int64_t>(), static_cast<int64_t>(fx.flash().size()));
  // The modem may hold any number from the bytes known to have left to
  // those handed to the device; it never has more than were handed.
  EXPECT_EQ(report["handed_to_device"]["loader"], fx.loader().size());
  const int64_t handed = report["handed_to_device"]["flash"].get<int64_t>();
  const auto received = static_cast<int64_t>(fx.StopModem(1).flash_bytes);
  EXPECT_LE(report["sent"]["flash"].get<int64_t>(), received) << report.dump();
  EXPECT_LE(received, handed) << report.dump();
  EXPECT_EQ(report["phases"].back()["name"], "download");
  EXPECT_THAT(fx.session().StandardError(), HasSubstr(std::string(kDownloadModeAdvice)));
}

// A damaged package ends a check with 1 before any port is opened.
TEST(EndToEndUnattended, CheckOfADamagedPackageEndsWithOneAndOpensNothing) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  std::string program = ReadFileBytes(fx.program());
  ASSERT_GT(program.size(), 10u);
  program[program.size() - 10] = 'X';  // inside the flash code's last record
  ASSERT_TRUE(WriteFileBytes(fx.program(), program));
  std::string output;
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exec \"$0\" --check --json 2>/dev/null", fx.program()},
                       &output, fx.work_dir(), {"KAVRO_COM1=" + fx.port(1)}),
            1);
  json report;
  ASSERT_TRUE(OneReport(output, report));
  EXPECT_EQ(report["status"], 1);
  EXPECT_EQ(report["message"], "Checksum fail in firmware.");
  EXPECT_EQ(report["package"]["sound"], false);
  EXPECT_FALSE(fx.Opened(1));
}

// Runs side by side in one folder each keep the record of their own serial
// dialogue under a name of their own, and say which.
TEST(EndToEndUnattended, EachFailedRunLeavesItsOwnTrace) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--no-download-initiated"});
  std::set<std::string> named;
  for (int run = 0; run < 2; ++run) {
    std::string output;
    EXPECT_EQ(RunProgram({fx.program(), "--yes", "--com", "1"}, &output, fx.work_dir(),
                         {"KAVRO_COM1=" + fx.port(1)}),
              8);
    const std::vector<std::string> lines =
        LinesWith(output, "kavro-upgrade: the serial dialogue of this run is in ");
    ASSERT_EQ(lines.size(), 1u) << output;
    named.insert(lines[0].substr(lines[0].rfind(' ') + 1));
  }
  ASSERT_EQ(named.size(), 2u) << "two runs named one trace file";
  for (const std::string& name : named) {
    EXPECT_THAT(name, ::testing::MatchesRegex("kavro-trace-[0-9]{8}-[0-9]{6}-[0-9]+\\.log"));
    EXPECT_THAT(ReadFileBytes(fx.work_dir() + "/" + name), HasSubstr("> AT**"));
  }
}

// At a terminal that standard error shares, the ending's line stays the last
// text: after the lines that the clean-up writes there (a failed run's trace)
// it comes again.
TEST(EndToEndUnattended, TheEndingsLineStaysLastAtASharedTerminal) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1, {"--no-download-initiated"});
  RunOptions run;
  run.arguments = {"--yes", "--com", "1"};
  run.separate_standard_error = false;
  fx.Start(run);
  EXPECT_EQ(fx.WaitExit(), 8);
  const std::string screen = fx.session().Screen();
  EXPECT_THAT(screen, HasSubstr("kavro-upgrade: the serial dialogue of this run is in "));
  EXPECT_EQ(screen.substr(screen.rfind('\n') + 1), "Upload failed. Turn off Modem and try again.")
      << screen;
}

}  // namespace
}  // namespace kavro
