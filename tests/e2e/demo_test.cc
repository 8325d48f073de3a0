// The README's demo run without a person: the keys come on standard input
// and the output goes to a file, so the utility writes its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EndToEndDemo, RunsAWholeUpgradeWithTheGivenAnswers) {
  // The demo's own temporary folder goes in here, so that its removal shows.
  std::string temp = (std::filesystem::temp_directory_path() / "kavro-demo-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(temp.data()), nullptr);

  // The programs of this build, kavro-upgrade as the tests run it: the
  // demo's unsigned package meets none of the machine's trust settings.
  const std::string programs = temp + "/programs";
  ASSERT_TRUE(std::filesystem::create_directory(programs));
  std::filesystem::create_symlink(UpgradeProgram(), programs + "/kavro-upgrade");
  for (const char* name : {"kavro-pack", "kavro-modem-sim", "kavro-firmware-gen"}) {
    std::filesystem::create_symlink(BuiltProgram(name), programs + "/" + name);
  }
  std::string output;
  const int status = RunProgram(
      {std::string(KAVRO_SOURCE_DIR) + "/scripts/demo", "--fast", "--answers", "y y \r y"}, &output,
      {}, {"TMPDIR=" + temp, "KAVRO_DEMO_PROGRAMS=" + programs});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("Processing byte 390870 OF 390870"));
  EXPECT_THAT(output, HasSubstr("New modem firmware succesfully uploaded to modem"));
  EXPECT_THAT(output, HasSubstr(std::string(kSuccessLine)));
  EXPECT_THAT(output,
              HasSubstr("summary: commands=ATZ,at,ATI3,AT**,ATZ,ATI2,ATI3 loader_bytes=9344 "
                        "flash_bytes=390870"));
  EXPECT_THAT(output, HasSubstr("kavro-upgrade ended with status 0"));
  EXPECT_THAT(output, Not(HasSubstr("\x1b"))) << "a log holds no terminal sequences";
  std::filesystem::remove_all(programs);
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the demo left its folder behind";
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace kavro
