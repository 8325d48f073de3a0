// A device named on the command line, no silent downgrade, the new version
// confirmed by the modem, and the history of runs, with the real programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The history goes to the fixture's own folder: XDG_STATE_HOME for a user,
// the test build's root for root.
std::vector<std::string> HistoryIn(const std::string& folder) {
  // Both locations are set whoever runs the test, and HistoryFile picks between them by effective
  // user. A change to either folder here must be made there too, or the tests look for the history
  // in the wrong place.
  return {"KAVRO_HISTORY=", "XDG_STATE_HOME=" + folder + "/state",
          "KAVRO_TEST_TRUST_ROOT=" + folder + "/root"};
}

std::string HistoryFile(const std::string& folder) {
  return geteuid() == 0 ? folder + "/root/var/log/kavro-upgrade/history.jsonl"
                        : folder + "/state/kavro-upgrade/history.jsonl";
}

// Parses one JSON value per line. A missing file gives an empty vector, since the first getline
// fails, so callers must check the size before indexing. A blank or broken line makes json::parse
// throw, which fails the test.
std::vector<json> HistoryLines(const std::string& folder) {
  std::vector<json> lines;
  std::ifstream in(HistoryFile(folder));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(EndToEndVersions, EachEndingAsTheVersionsHaveItAndTheHistoryKeepsIt) {
  // The package is 1.20 throughout, so a modem at 1.30 makes it "older", while the simulator's own
  // 1.10 makes it "newer". With --keep-version the modem still answers 1.10 after the upload,
  // hence 114 instead of 0.
  const struct {
    const char* name;
    std::vector<std::string> modem;      // the simulator's flags
    std::vector<std::string> arguments;  // beside --port and --json
    int status;
    const char* package_is;
    const char* version_after;  // null where no upload ran
  } kCases[] = {
      {"upgraded and confirmed", {}, {"--yes"}, 0, "newer", "1.20"},
      {"a check of an older package", {"--version", "1.30"}, {"--check"}, 113, "older", nullptr},
      {"an older package refused", {"--version", "1.30"}, {"--yes"}, 113, "older", nullptr},
      {"an older package allowed",
       {"--version", "1.30"},
       {"--yes", "--allow-older"},
       0,
       "older",
       "1.20"},
      {"a flash that did not take", {"--keep-version"}, {"--yes"}, 114, "newer", "1.10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case gives a new history folder; the check for exactly one history line
    // depends on that.
    UpgradeFixture fx({.flash_version = "1.20"});
    ASSERT_TRUE(fx.ready());
    std::vector<std::string> flags = c.modem;
    flags.insert(flags.end(), {"--restart-ms", "300"});
    fx.AddModem(1, flags);
    // Taken before SetPort points COM 1 elsewhere, so that --port names the simulator's terminal.
    const std::string device = fx.port(1);
    // COM 1 set to something else: the command line wins, with a note.
    fx.SetPort(1, fx.work_dir() + "/no-such-tty");
    RunOptions options;
    options.arguments = {"--port", device, "--json"};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.capture_standard_output = true;
    options.environment = HistoryIn(fx.work_dir() + "/..");
    fx.Start(options);
    // A run that times out has no status and fails here too, before its output is parsed as a
    // finished report. The assertion ends the whole test, so later cases are then not run.
    ASSERT_EQ(fx.WaitExit(std::chrono::seconds(60)), c.status) << fx.session().StandardError();
    EXPECT_THAT(fx.session().StandardError(), HasSubstr("--port " + device + " stands in for"));

    const json report = json::parse(fx.session().StandardOutput());
    EXPECT_EQ(report["port"]["device"], device);
    EXPECT_EQ(report["modem"]["package_is"], c.package_is);
    // A null version_after must not reach the string comparison; it stands for a JSON null in the
    // report.
    if (c.version_after != nullptr) {
      EXPECT_EQ(report["modem"]["version_after"], c.version_after);
    } else {
      EXPECT_TRUE(report["modem"]["version_after"].is_null());
      EXPECT_EQ(fx.StopModem(1).loader_bytes, 0u);  // nothing was sent for the download
    }
    // The run's report, as it was, is the history's one line.
    const std::vector<json> history = HistoryLines(fx.work_dir() + "/..");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], c.status);
    EXPECT_EQ(history[0]["modem"], report["modem"]);
    EXPECT_TRUE(history[0]["time"].is_string());
  }
}

TEST(EndToEndVersions, TheHistoryShowsNewestFirstAndItsTroubleChangesNoStatus) {
  UpgradeFixture fx({.flash_version = "1.20"});
  ASSERT_TRUE(fx.ready());
  const std::string folder = fx.work_dir() + "/..";
  std::string output;
  // The order sets the expected history: 1.30 is refused with 113 first, then 1.10 is upgraded
  // with 0, so newest first lists 0 before 113.
  for (const char* version : {"1.30", "1.10"}) {
    fx.AddModem(1, {"--version", version, "--restart-ms", "300"});
    RunOptions options;
    options.arguments = {"--yes", "--com", "1"};
    options.capture_standard_output = true;
    options.environment = HistoryIn(folder);
    fx.Start(options);
    // Just the ending is checked, because the two runs end with different statuses; those are read
    // from the history below.
    ASSERT_TRUE(fx.WaitExit(std::chrono::seconds(60)).has_value());
    fx.StopModem(1);
  }
  std::vector<std::string> environment = HistoryIn(folder);
  ASSERT_EQ(RunProgram({fx.program(), "--history"}, &output, fx.work_dir(), environment), 0);
  std::istringstream lines(output);
  // A line the program did not print leaves its string empty, and the matchers below then fail.
  std::string heading, newest, oldest;
  std::getline(lines, heading);
  std::getline(lines, newest);
  std::getline(lines, oldest);
  EXPECT_THAT(heading, HasSubstr("newest first"));
  EXPECT_THAT(newest, HasSubstr("  0 success  COM1 "));
  EXPECT_THAT(newest, HasSubstr("KAVRO vimbra 560 Voice 1.10 -> 1.20"));
  EXPECT_THAT(oldest, HasSubstr("113 older_package"));
  ASSERT_EQ(RunProgram({fx.program(), "--history", "--json"}, &output, fx.work_dir(), environment),
            0);
  const json report = json::parse(output);
  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(report["runs"][0]["status"], 0);
  EXPECT_EQ(report["runs"][1]["status"], 113);

  // A history that cannot be written: a folder in its place.
  const std::string file = HistoryFile(folder);
  // The removal must succeed before mkdir can take the name, and it also proves that the runs
  // wrote to this path. A folder cannot be opened for writing even by root, whom permission bits
  // would not stop.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  // At 1.10 the upgrade itself succeeds, so a status other than 0 would have to come from the
  // history.
  fx.AddModem(1, {"--version", "1.10", "--restart-ms", "300"});
  RunOptions options;
  options.arguments = {"--yes", "--com", "1"};
  options.capture_standard_output = true;
  options.environment = environment;
  fx.Start(options);
  EXPECT_EQ(fx.WaitExit(std::chrono::seconds(60)), 0);
  EXPECT_THAT(fx.session().StandardError(),
              HasSubstr("kavro-upgrade: the history of runs is not kept: "));
}

}  // namespace
}  // namespace kavro
