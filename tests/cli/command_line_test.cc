// The command line: every job and option in any order, and everything that
// must not start a run.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro {
namespace {

using ::testing::HasSubstr;

// A word that is just /O or /o sets force wherever the table puts it, while a longer word opening
// with /O, such as /Override, does so as the first word. --force sets the same field, so the rows
// cannot tell the spellings apart afterwards.
TEST(CommandLine, ReadsTheOptionsOfARunInAnyOrder) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool yes, force, check, json;
    // 0 means that no port was chosen. Repeating a port is no error as long as the numbers agree:
    // --com 2 with --com=2 gives 2.
    int com;
  } kCases[] = {
      {"nothing: the questions", {}, false, false, false, false, 0},
      {"/O first", {"/O"}, false, true, false, false, 0},
      {"/o first", {"/o"}, false, true, false, false, 0},
      {"a first word that opens with /O", {"/Override"}, false, true, false, false, 0},
      {"/O after another option", {"--yes", "/O"}, true, true, false, false, 0},
      {"the unattended run", {"--json", "-y", "--com", "3"}, true, false, false, true, 3},
      {"--com=N", {"--com=4", "--yes"}, true, false, false, false, 4},
      {"the same port twice", {"--com", "2", "--com=2"}, false, false, false, false, 2},
      {"a check, forced", {"--force", "--check", "--json"}, false, true, true, true, 0},
  };
  for (const auto& c : kCases) {
    // The row's name is added to a failure inside this pass; the EXPECT macros do not stop the
    // test, so later rows still run.
    SCOPED_TRACE(c.name);
    CommandLine line = ParseCommandLine(c.arguments);
    // Comparing with "" instead of testing empty() makes a failure print the parser's own message.
    EXPECT_EQ(line.error, "");
    // --check does not change the job: it is an option of an upgrade, so its row expects kUpgrade
    // too.
    EXPECT_EQ(line.job, Job::kUpgrade);
    EXPECT_EQ(line.options.yes, c.yes);
    EXPECT_EQ(line.options.force, c.force);
    EXPECT_EQ(line.options.check, c.check);
    EXPECT_EQ(line.json, c.json);
    EXPECT_EQ(line.options.com, c.com);
  }
}

// /? alone is refused as an unknown option, yet with -h after it the job is help, so a help option
// must win even over a word that would otherwise be an error.
TEST(CommandLine, JobsStandAloneAndHelpWinsAnywhere) {
  EXPECT_EQ(ParseCommandLine({"--package-info"}).job, Job::kPackageInfo);
  EXPECT_EQ(ParseCommandLine({"--list-ports"}).job, Job::kListPorts);
  EXPECT_EQ(ParseCommandLine({"--version"}).job, Job::kVersion);
  EXPECT_EQ(ParseCommandLine({"--check-trust", "--json"}).job, Job::kCheckTrust);
  EXPECT_EQ(ParseCommandLine({"--check", "/?", "-h"}).job, Job::kHelp);
  EXPECT_EQ(ParseCommandLine({"/O", "--help"}).job, Job::kHelp);
}

// A named port takes the place of COM 1. That is why --com 1 beside --port agrees with it, while
// --com 2 or 3 contradicts it.
TEST(CommandLine, APortByNameIsComOneChosenByHand) {
  const struct {
    std::vector<std::string> arguments;
    std::string port;  // "" where the line is refused
    // Accepted rows leave this out. The empty default is a substring of any text, so for them the
    // HasSubstr check proves nothing and the check of line.error.empty() does the work.
    const char* error = "";
  } kCases[] = {
      {{"--port", "/dev/ttyUSB0"}, "/dev/ttyUSB0"},
      {{"-p", "rfc2217://ts:7001", "--yes"}, "rfc2217://ts:7001"},
      {{"--check", "--port=/dev/serial/by-id/usb-x"}, "/dev/serial/by-id/usb-x"},
      {{"--com", "1", "--port", "/dev/ttyUSB0"}, "/dev/ttyUSB0"},  // the same port
      {{"--port", "/dev/ttyUSB0", "--com", "2"},
       "",
       "--port names COM 1 and cannot go with --com 2"},
      {{"--com=3", "-p", "/dev/ttyUSB0"}, "", "--port names COM 1 and cannot go with --com 3"},
      {{"--port"}, "", "--port needs a device"},
      {{"--port="}, "", "needs a device"},
      {{"--port", "a", "--port", "b"}, "", "--port is given twice with different devices"},
      {{"--list-ports", "--port", "/dev/ttyUSB0"}, "", "--list-ports cannot go with --port"},
      {{"--history", "-p", "/dev/ttyUSB0"}, "", "--history cannot go with --port"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_THAT(line.error, HasSubstr(c.error));
    // Holds both ways: a row with a port must parse without error, and a row without one must give
    // an error.
    EXPECT_EQ(line.error.empty(), !c.port.empty());
    if (!c.port.empty()) {
      EXPECT_EQ(line.port, c.port);
      // Expected even where --com was not given, since --port alone sets it.
      EXPECT_EQ(line.options.com, 1);
    }
  }
  EXPECT_TRUE(ParseCommandLine({"--yes", "--allow-older"}).options.allow_older);
  EXPECT_EQ(ParseCommandLine({"--history", "--json"}).job, Job::kHistory);
  EXPECT_EQ(ParseCommandLine({"--history", "--allow-older"}).error,
            "--history cannot go with --allow-older");
}

TEST(CommandLine, TakesThePackageFromAnotherFileForARunOrItsInfo) {
  const struct {
    std::vector<std::string> arguments;
    Job job;
    // Empty where --package is not given. The option takes the next word as it stands, so
    // --package --yes names a file called --yes, whereas --com --yes is refused for want of a
    // number.
    std::string package;
    bool require_signature;
  } kCases[] = {
      {{"--package", "/srv/fw/ku-560", "--check"}, Job::kUpgrade, "/srv/fw/ku-560", false},
      {{"--yes", "--package=ku-560", "--require-signature"}, Job::kUpgrade, "ku-560", true},
      {{"--package-info", "--package", "ku-560"}, Job::kPackageInfo, "ku-560", false},
      {{"--require-signature", "--package-info"}, Job::kPackageInfo, "", true},
      {{"--package", "--yes"}, Job::kUpgrade, "--yes", false},  // a file may have any name
  };
  for (const auto& c : kCases) {
    // front() needs a row with at least one argument; on an empty vector it is undefined.
    SCOPED_TRACE(c.arguments.front());
    CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.job, c.job);
    EXPECT_EQ(line.package, c.package);
    EXPECT_EQ(line.options.require_signature, c.require_signature);
  }
}

// In a clash between a job and an option the message names the job first, whatever the order
// typed: --check --package-info gives "--package-info cannot go with --check". Of two jobs, the
// one typed first leads.
TEST(CommandLine, RefusesWhatCannotBeMeant) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } kCases[] = {
      {{"/?"}, "unknown option /?"},
      {{"-o"}, "unknown option -o"},
      {{"upgrade"}, "unknown option upgrade"},
      {{"--yes", "/Override"}, "unknown option /Override"},  // only the first word is read so
      {{"/ox"}, "unknown option /ox"},                       // lower case only alone
      {{"--yes=no"}, "the option --yes takes no value"},
      {{"--json=1"}, "the option --json takes no value"},
      {{"--package-info=x"}, "the option --package-info takes no value"},
      {{"--com"}, "--com needs the number of a COM port, 1 to 4"},
      {{"--com", "5"}, "not 5"},
      {{"--com", "0"}, "not 0"},
      {{"--com=12"}, "not 12"},
      {{"--com", "--yes"}, "not --yes"},
      {{"--com", "1", "--com", "2"}, "--com is given twice"},
      {{"--check", "--package-info"}, "--package-info cannot go with --check"},
      {{"--package-info", "--json"}, "--package-info cannot go with --json"},
      {{"/O", "--version"}, "--version cannot go with /O"},
      {{"--version", "--list-ports"}, "--version cannot go with --list-ports"},
      {{"--package"}, "--package needs the name of a program file"},
      {{"--package="}, "--package needs the name of a program file"},
      {{"--package", "a", "--package", "b"}, "--package is given twice"},
      {{"--list-ports", "--package", "a"}, "--list-ports cannot go with --package"},
      {{"--check-trust", "--require-signature"},
       "--check-trust cannot go with --require-signature"},
      {{"--require-signature=yes"}, "the option --require-signature takes no value"},
      {{"-\x1b[2J"}, "unknown option -^[[2J"},  // shown, never sent raw
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.front());
    CommandLine line = ParseCommandLine(c.arguments);
    // A fragment is enough, so "not 5" matches the end of a longer message, but an empty one would
    // match anything. In the last row the ESC byte 0x1b must appear as the two characters ^[,
    // followed by the typed [2J.
    EXPECT_THAT(line.error, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kavro
