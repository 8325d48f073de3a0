// The utility started with standard input, output or error closed, as a
// careless script or service unit starts it: no file or port it opens takes
// the place of a closed stream, and the run meets the stream as gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EndToEndStandardStreams, AClosedStreamIsNeverTakenByAFileOrThePort) {
  const struct {
    const char* name;
    const char* redirect;  // what the shell does to the program's streams
    bool trace;
    int status;
    bool upgraded;
    const char* says;  // in what standard output and error carry
  } kCases[] = {
      // The port would have taken descriptor 2 and been refused as the
      // program's own terminal (13).
      {"standard error closed", "2>&-", false, 0, true, "Firmware upload to Modem completed"},
      {"standard error closed, with a trace", "2>&-", true, 0, true,
       "Firmware upload to Modem completed"},
      // The trace would have taken descriptor 1 and the screens gone into it.
      {"standard output closed, with a trace", ">&-", true, 106, false, "I/O failure 106"},
      {"standard output closed", ">&-", false, 106, false, "I/O failure 106"},
      // The keys cannot be read: the first question ends the run.
      {"standard input closed", "<&-", false, 107, false, "Do you wish to proceed ?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1);
    const std::string answers = fx.work_dir() + "/../answers";
    const std::string trace = fx.work_dir() + "/../trace.log";
    ASSERT_TRUE(WriteFileBytes(answers, "yy\ry"));
    std::vector<std::string> environment;
    for (int com = 1; com <= kComPortCount; ++com) {
      environment.push_back("KAVRO_COM" + std::to_string(com) + "=" + fx.port(com));
    }
    environment.push_back(std::string("KAVRO_TRACE=") + (c.trace ? trace : ""));
    // Standard input comes from the answers unless it is the one closed.
    const std::string input = std::string(c.redirect) == "<&-" ? "" : " <\"$1\"";
    std::string said;
    const int status = RunProgram(
        {"/bin/sh", "-c", "exec \"$0\"" + input + " " + c.redirect, fx.program(), answers}, &said,
        fx.work_dir(), environment);
    if (std::string(c.redirect) == "2>&-") {
      // Nothing of standard error may show anywhere: it is closed.
      EXPECT_THAT(said, Not(HasSubstr("kavro-upgrade:")));
    }
    EXPECT_EQ(status, c.status) << said;
    EXPECT_THAT(said, HasSubstr(c.says));
    if (c.trace) {
      const std::string traced = ReadFileBytes(trace);
      EXPECT_THAT(traced, Not(HasSubstr("KAVRO UPGRADE UTILITY")))
          << "the screen went to the trace";
    }
    EXPECT_EQ(fx.StopModem(1).flash_bytes > 0, c.upgraded);
    if (c.upgraded) {
      EXPECT_TRUE(fx.ReceivedFlash(1) == fx.flash());
    }
    EXPECT_TRUE(fx.WorkFiles().empty() ||
                fx.WorkFiles() == std::vector<std::string>{"kavro-trace.log"});
  }
}

}  // namespace
}  // namespace kavro
