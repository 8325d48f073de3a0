// The utility's own options end the run before anything else happens: no
// firmware is needed, no terminal is touched, no port is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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
      {"--version", "kavro-upgrade 2.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    std::string output;
    // The bare program carries no firmware: the option is answered first.
    EXPECT_EQ(RunProgram({BuiltProgram("kavro-upgrade"), c.option}, &output,
                         {}, {"KAVRO_COM1=/nonexistent/port"}),
              0);
    EXPECT_THAT(output, HasSubstr(c.shown));
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
  }
}

TEST(EndToEndProgramOptions, BareProgramSaysNoFirmwareIsAppended) {
  std::string output;
  EXPECT_EQ(RunProgram({BuiltProgram("kavro-upgrade")}, &output), 100);
  EXPECT_THAT(output, HasSubstr("no firmware package is appended to the program file"));
}

}  // namespace
}  // namespace kavro
