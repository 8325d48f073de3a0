// --package-info and the one line of --help, on the real programs: what a
// packed file carries, told without a port opened or a file written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/end_to_end.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The summary without its first line, which names the file.
std::string AfterFirstLine(const std::string& text) { return text.substr(text.find('\n') + 1); }

// The summary without what --package-info tells of the signature, which
// kavro-pack does not look for.
std::string WithoutSignature(std::string text) {
  size_t at = text.find("Signature:");
  if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  at = text.find(", unsigned\n");
  if (at != std::string::npos) text.erase(at, 10);
  return text;
}

TEST(EndToEndPackageInfo, TellsASoundPackageWithoutTouchingPortOrFolder) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  std::string output;
  const int status = RunProgram({fx.program(), "--package-info"}, &output, fx.work_dir(),
                                {"KAVRO_COM1=" + fx.port(1), "KAVRO_COM2=none", "KAVRO_COM3=none",
                                 "KAVRO_COM4=none", "KAVRO_TRACE=" + fx.work_dir() + "/trace"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, StartsWith("Program file:   " + fx.program() + " ("));
  EXPECT_THAT(output, HasSubstr("Model:          \"KAVRO vimbra 560 Voice \"\n"));
  EXPECT_THAT(output, HasSubstr("Version:        \"1.20\"\n"));
  EXPECT_THAT(output, HasSubstr("  SHA-256:      " + Sha256Of(fx.loader_path()) + "\n"));
  EXPECT_THAT(output, HasSubstr("  SHA-256:      " + Sha256Of(fx.flash_path()) + "\n"));
  EXPECT_THAT(output, HasSubstr("Verdict:        sound, unsigned\n"));
  EXPECT_FALSE(fx.Opened(1));
  EXPECT_THAT(fx.WorkFiles(), ElementsAre());

  // kavro-pack tells the same of the file it wrote.
  std::string packed;
  ASSERT_EQ(RunProgram({BuiltProgram("kavro-pack"), "--description", kModel560Description,
                        "--loader", fx.loader_path(), "--flash", fx.flash_path(), "--output",
                        fx.work_dir() + "/again", UpgradeProgram()},
                       &packed),
            0);
  // (Beside the warning that the build's program is linked dynamically.)
  const size_t info = packed.find("Program file:");
  ASSERT_NE(info, std::string::npos) << packed;
  EXPECT_EQ(AfterFirstLine(packed.substr(info)), WithoutSignature(AfterFirstLine(output)));

  // A check shows the same file by its name, never by the running program's
  // link in /proc.
  std::string checked;
  EXPECT_EQ(RunProgram({fx.program(), "--check", "--com", "1"}, &checked, fx.work_dir(),
                       {"KAVRO_COM1=" + fx.port(1), "KAVRO_COM2=none", "KAVRO_COM3=none",
                        "KAVRO_COM4=none"}),
            0)
      << checked;
  EXPECT_THAT(checked, HasSubstr("Program file:   " + fx.program() + " ("));

  std::string help;
  EXPECT_EQ(RunProgram({fx.program(), "--help"}, &help), 0);
  EXPECT_THAT(help, HasSubstr("\nFirmware carried: \"KAVRO vimbra 560 Voice V1.20,\" (" +
                              std::to_string(fx.loader().size()) + " + " +
                              std::to_string(fx.flash().size()) + " bytes)\n"));
}

TEST(EndToEndPackageInfo, NamesTheFirstBadRecordOfADamagedPackage) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  // One hex digit of the flash code's fourth line changed: its checksum fails.
  std::string file = ReadFileBytes(fx.program());
  size_t flash_at = file.size() - fx.flash().size();
  size_t line4 = flash_at;
  for (int line = 1; line < 4; ++line) line4 = file.find('\n', line4) + 1;
  file[line4 + 8] = file[line4 + 8] == '0' ? '1' : '0';
  const std::string damaged = fx.work_dir() + "/damaged";
  ASSERT_TRUE(WriteFileBytes(damaged, file));
  ASSERT_EQ(chmod(damaged.c_str(), 0755), 0);

  std::string output;
  EXPECT_EQ(RunProgram({damaged, "--package-info"}, &output, fx.work_dir()), 1);
  EXPECT_THAT(output, HasSubstr("  S-records:    3 good records, then line 4, record 4, at byte "));
  EXPECT_THAT(output,
              HasSubstr("Verdict:        damaged: the flash code, line 4, record 4, at byte "));
  EXPECT_THAT(output, Not(HasSubstr(std::string("  SHA-256:      ") + Sha256Of(fx.flash_path()))));

  // The help's line judges the header alone: this damage shows only in a check.
  std::string help;
  EXPECT_EQ(RunProgram({damaged, "--help"}, &help), 0);
  EXPECT_THAT(help, HasSubstr("Firmware carried: \"KAVRO vimbra 560 Voice V1.20,\""));
}

TEST(EndToEndPackageInfo, ABareProgramCarriesNone) {
  std::string output;
  EXPECT_EQ(RunProgram({UpgradeProgram(), "--package-info"}, &output), 100);
  EXPECT_THAT(output, HasSubstr("Verdict:        none: no firmware package is appended"));
  EXPECT_THAT(output, HasSubstr("kavro-pack appends it: kavro-pack --description"));
  std::string help;
  EXPECT_EQ(RunProgram({UpgradeProgram(), "--help"}, &help), 0);
  EXPECT_THAT(help, HasSubstr("\nFirmware carried: none (a bare program; a run ends with "
                              "status 100)\n"));
}

}  // namespace
}  // namespace kavro
