// The COM ports as the user meets them, with the real programs: why the
// automatic search passes a port over, what a port the user may not open
// says, a port that is the program's own terminal, and device names that
// carry control characters.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kPrompt{10};

// The lines of |text| that hold |part|.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Chooses COM |digit| by hand.
::testing::AssertionResult ChoosePort(UpgradeFixture& fx, char digit) {
  auto asked = fx.PassOpeningQuestions("S");
  if (asked) asked = fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?");
  if (asked) fx.Type(std::string(1, digit));
  return asked;
}

TEST(EndToEndComPorts, ADeviceNameWithControlCharactersIsShownVisibly) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string device = fx.work_dir() + "/modem\x1b]0;owned\x07\x1b[2J";
  fx.SetPort(1, device);
  fx.Start();
  ASSERT_TRUE(ChoosePort(fx, '1'));
  ASSERT_TRUE(fx.WaitForRow(13, "Unexpected error on COM1"));
  EXPECT_EQ(fx.WaitExit(kPrompt), 13);
  const std::string standard_error = fx.session().StandardError();
  EXPECT_EQ(standard_error.find('\x1b'), std::string::npos) << standard_error;
  EXPECT_EQ(standard_error.find('\x07'), std::string::npos) << standard_error;
  std::vector<std::string> naming = LinesWith(standard_error, "/modem^[]0;owned^G^[[2J");
  ASSERT_FALSE(naming.empty()) << standard_error;
  EXPECT_THAT(naming[0], HasSubstr("No such file or directory"));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

}  // namespace
}  // namespace kavro
