// The utility's own options end the run before anything else happens: no
// firmware is needed, no terminal is touched, no port is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/package_summary.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;

TEST(EndToEndProgramOptions, HelpAndVersionPrintAndEndWithSuccess) {
  const struct {
    const char* option;
    const char* shown;
  } kCases[] = {
      {"--help", "Usage: kavro-upgrade [/O]"},
      {"-h", "Usage: kavro-upgrade [/O]"},
      {"--version", "kavro-upgrade 2.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    std::string output;
    // The bare program carries no firmware: the option is answered first.
    EXPECT_EQ(
        RunProgram({UpgradeProgram(), c.option}, &output, {}, {"KAVRO_COM1=/nonexistent/port"}), 0);
    EXPECT_THAT(output, HasSubstr(c.shown));
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
  }
}

// The help is one screen: it fits the 80 x 25 terminal that the upgrade
// itself needs, with the line on the carried firmware.
TEST(EndToEndProgramOptions, HelpFitsOneScreen) {
  std::string output;
  ASSERT_EQ(RunProgram({UpgradeProgram(), "--help"}, &output), 0);
  EXPECT_LE(std::count(output.begin(), output.end(), '\n'), 25) << output;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LT(end - start, 80u) << output.substr(start, end - start);
  }
  EXPECT_THAT(output, HasSubstr("man kavro-upgrade"));
}

TEST(EndToEndProgramOptions, BareProgramSaysNoFirmwareIsAppended) {
  std::string output;
  EXPECT_EQ(RunProgram({UpgradeProgram()}, &output), 100);
  EXPECT_THAT(output, HasSubstr("no firmware package is appended to the program file"));
  // And how to give it one: not on this dynamically linked program, but on
  // the static carrier, which runs wherever the packed file goes.
  EXPECT_THAT(output, HasSubstr("kavro-pack appends it: kavro-pack --description TEXT --loader "
                                "FILE --flash FILE --output NEW-FILE " +
                                std::string(kInstalledCarrier) +
                                " (the static carrier, package kavro-upgrade-maker; "
                                "man kavro-pack)"));
  // The program file by the name the user knows it by.
  EXPECT_THAT(output, HasSubstr("read(" + UpgradeProgram() + "): "));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("/proc/self/exe")));
}

// A mistyped option never starts an upgrade: the usage line, status 64, and
// neither the terminal, nor a port, nor the working folder is touched.
TEST(EndToEndProgramOptions, AnUnknownOptionIsAUsageError) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  const std::vector<std::vector<std::string>> kCommandLines = {
      {"-o"},
      {"-"},
      {"/O", "-v"},
      {"/?"},
      {"/O", "upgrade"},
      {"--yes=1"},
      {"--com", "5"},
      {"/O", "--version"},
      {"--version", "--list-ports"},
      {"--check", "--package-info"},
      {"-\x1b[2J"},
  };
  for (const auto& arguments : kCommandLines) {
    SCOPED_TRACE(arguments.back());
    std::vector<std::string> argv = {fx.program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(RunProgram(argv, &output, fx.work_dir(), {"KAVRO_COM1=" + fx.port(1)}), 64);
    EXPECT_THAT(output, HasSubstr("kavro-upgrade: "));
    EXPECT_THAT(output, HasSubstr("Usage: kavro-upgrade [/O]"));
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << "an option reached the terminal raw";
  }
  EXPECT_FALSE(fx.Opened(1));
  EXPECT_TRUE(fx.WorkFiles().empty());
  // Help wins wherever it is asked for.
  std::string output;
  EXPECT_EQ(RunProgram({fx.program(), "/O", "-h"}, &output, fx.work_dir()), 0);
  EXPECT_THAT(output, HasSubstr("Usage: kavro-upgrade [/O]"));
}

// A text that cannot be written ends the job with the write failure's
// status and one line on standard error, as --package-info does.
TEST(EndToEndProgramOptions, HelpAndVersionThatCannotBeWrittenSaySo) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    std::string output;
    EXPECT_EQ(
        RunProgram({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", UpgradeProgram(), option},
                   &output),
        103);
    EXPECT_EQ(LinesWith(output, "kavro-upgrade: write(standard output): ").size(), 1u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line only";
  }
}

}  // namespace
}  // namespace kavro
