// A damaged firmware package with the real programs: the run ends with
// outcome 1, and standard error says which file, which part of the package
// and where, naming the program file as the user knows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Where the package starts: the bare program is packed as the linker wrote it.
int64_t ImageEnd() {
  struct stat st;
  return ::stat(UpgradeProgram().c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(EndToEndPackageDamage, ABadMarkerNamesItsByte) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const int64_t marker = ImageEnd() + 39;
  std::string program = ReadFileBytes(fx.program());
  ASSERT_GT(static_cast<int64_t>(program.size()), marker);
  program[static_cast<size_t>(marker)] = 2;
  ASSERT_TRUE(WriteFileBytes(fx.program(), program));
  std::string output;
  EXPECT_EQ(RunProgram({fx.program()}, &output, fx.work_dir()), 1);
  EXPECT_THAT(output, HasSubstr("Checksum fail in firmware."));
  EXPECT_THAT(output, HasSubstr("kavro-upgrade: the firmware package in " + fx.program() +
                                " has a bad marker: the byte at offset " + std::to_string(marker) +
                                " is 2, not 1"));
  EXPECT_THAT(output, Not(HasSubstr("/proc/self/exe")));
}

TEST(EndToEndPackageDamage, ACutOrDamagedImageSaysWhichAndWhere) {
  FirmwareShape shape;
  UpgradeFixture probe(shape);
  ASSERT_TRUE(probe.ready());
  const int64_t flash_at = ImageEnd() + 48 + static_cast<int64_t>(probe.loader().size());
  // One hex digit of the loader's third record changed.
  size_t third = 0;
  for (int record = 1; record < 3; ++record) third = probe.loader().find('\n', third) + 1;
  const struct {
    const char* name;
    size_t keep;       // bytes of the program file kept (0: all)
    int64_t spoil_at;  // a byte of the file changed (-1: none)
    std::string told;
  } kCases[] = {
      {"flash code cut", static_cast<size_t>(flash_at + 100), -1,
       "the flash code in PROGRAM is cut short: the file ends at byte " +
           std::to_string(flash_at + 100) + ", 100 bytes into the flash code of " +
           std::to_string(probe.flash().size()) + " bytes"},
      {"loader cut", static_cast<size_t>(ImageEnd() + 48 + 30), -1,
       "the flash loader in PROGRAM is cut short: the file ends at byte " +
           std::to_string(ImageEnd() + 48 + 30) + ", 30 bytes into the flash loader"},
      {"loader record damaged", 0, ImageEnd() + 48 + static_cast<int64_t>(third) + 9,
       "the flash loader in PROGRAM is damaged: record 3, at byte " + std::to_string(third) +
           ": a wrong checksum"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx(shape);
    ASSERT_TRUE(fx.ready());
    std::string program = ReadFileBytes(fx.program());
    if (c.keep != 0) program.resize(c.keep);
    if (c.spoil_at >= 0) {
      char& digit = program[static_cast<size_t>(c.spoil_at)];
      digit = digit == '0' ? '1' : '0';
    }
    ASSERT_TRUE(WriteFileBytes(fx.program(), program));
    fx.AddModem(1);
    fx.Start();
    ASSERT_TRUE(fx.AcceptUpload());
    EXPECT_EQ(fx.WaitExit(), 1);
    EXPECT_THAT(fx.Screen(), HasSubstr("Checksum fail in firmware."));
    std::string told = c.told;
    told.replace(told.find("PROGRAM"), 7, fx.program());
    EXPECT_THAT(fx.session().StandardError(), HasSubstr("kavro-upgrade: " + told));
    EXPECT_TRUE(fx.LeftNothingBehind());
    EXPECT_THAT(fx.StopModem(1).commands, Not(::testing::Contains("AT**")));
  }
}

}  // namespace
}  // namespace kavro
