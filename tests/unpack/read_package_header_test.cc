#include "unpack/read_package_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "status/status.h"
#include "unpack/open_package.h"

namespace kavro {
namespace {

namespace fw = firmware;

// Two records of 49 characters and a closing line of 17 make a loader of 115 bytes; the flash code
// has three lines of 48 and a closing line of 16, 160 bytes.
const std::string kLoader = fw::SmallLoader(2);
const std::string kFlash = fw::SmallFlash(3);

// The marker is the byte right behind the description field, so |image_end| must be the offset
// where the package header starts. The program is taken by value, which leaves the caller's copy
// intact for the next case.
std::string WithMarker(std::string program, size_t image_end, char marker) {
  program[image_end + kDescriptionLength] = marker;
  return program;
}

struct HeaderCase {
  const char* name;
  std::string program;
  std::optional<int> status;  // nothing: the header was read
  PackageInfo info;
  const char* report = "";  // a piece of the line on standard error
};

TEST(ReadPackageHeader, ReadsOrRefusesTheProgramFile) {
  const std::string delivered = fw::AppendPackage(fw::DosProgram(80, 90), fw::kDeliveredDescription,
                                                  fw::DeliveredLoader(), fw::DeliveredFlash());
  const std::string full_description(39, 'D');
  const std::string small =
      fw::AppendPackage(fw::DosProgram(0, 3), "KAVRO vimbra 336 Voice V2.05,", kLoader, kFlash);
  const int64_t small_loader = static_cast<int64_t>(kLoader.size());

  const HeaderCase kCases[] = {
      {"delivered layout",
       delivered + "anything after the flash code",
       std::nullopt,
       {std::string(fw::kDeliveredDescription) + std::string(10, '\0'), 45696, 55040, 9344,
        390870}},
      {"BLP 0 puts the image end at PC * 512",
       small,
       std::nullopt,
       {std::string("KAVRO vimbra 336 Voice V2.05,") + std::string(10, '\0'), 1584,
        static_cast<int32_t>(1584 + small_loader), static_cast<int32_t>(small_loader),
        static_cast<int32_t>(kFlash.size())}},
      {"a description of 39 characters without NUL",
       fw::AppendPackage(fw::DosProgram(80, 90), full_description, kLoader, kFlash),
       std::nullopt,
       {full_description, 45696, static_cast<int32_t>(45696 + small_loader),
        static_cast<int32_t>(small_loader), static_cast<int32_t>(kFlash.size())}},
      {"sizes running past the end are not judged here",
       fw::AppendPackage(fw::DosProgram(80, 90), "X V1.0,", kLoader, kFlash).substr(0, 45700),
       std::nullopt,
       {std::string("X V1.0,") + std::string(32, '\0'), 45696,
        static_cast<int32_t>(45696 + small_loader), static_cast<int32_t>(small_loader),
        static_cast<int32_t>(kFlash.size())}},
      {"nothing appended",
       fw::DosProgram(80, 90),
       kIoReadPastEnd,
       {},
       "no firmware package is appended to the program file"},
      {"ends inside the description",
       delivered.substr(0, 45648 + 20),
       kIoReadPastEnd,
       {},
       "ends inside the firmware package header"},
      // The marker is the byte after the description: a file that ends right
      // before it has no marker to judge.
      {"ends right before the marker",
       delivered.substr(0, 45648 + kDescriptionLength),
       kIoReadPastEnd,
       {},
       "ends inside the firmware package header"},
      {"ends inside the sizes",
       delivered.substr(0, 45648 + 45),
       kIoReadPastEnd,
       {},
       "ends inside the firmware package header"},
      {"ends before its image does",
       fw::DosProgram(80, 90).substr(0, 40000),
       kIoReadPastEnd,
       {},
       "shorter than its executable image"},
      {"ends inside the executable header",
       "MZ\x50",
       kIoReadPastEnd,
       {},
       "ends inside its executable header"},
      {"marker 0", WithMarker(delivered, 45648, 0), kOutcomeFirmwareChecksum, {}},
      {"marker 2", WithMarker(delivered, 45648, 2), kOutcomeFirmwareChecksum, {}},
      {"marker 0 with the sizes missing",
       WithMarker(delivered, 45648, 0).substr(0, 45648 + 40),
       kOutcomeFirmwareChecksum,
       {}},
  };
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.files["/kavro-upgrade"] = c.program;
    testing::internal::CaptureStderr();
    // The opening reads the whole package for its verdict; the header
    // reader reads on from there.
    int64_t read_by_opening = 0;
    std::optional<int> status = fake.RunToEnd([&] {
      OpenPackage(fake.files, fake.exits, fake.upgrade);
      read_by_opening = fake.files.bytes_read;
      ReadPackageHeader(fake.files, fake.exits, fake.upgrade);
    });
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    // The package file stays open for the extraction, and nothing else does.
    ASSERT_TRUE(fake.upgrade.Verdict);
    fake.upgrade.Verdict->read.file.reset();
    EXPECT_EQ(fake.files.open_files, 0);
    EXPECT_EQ(fake.files.files["/kavro-upgrade"], c.program) << "the program file was changed";
    if (!c.status) {
      const PackageInfo& got = fake.upgrade.Package;
      EXPECT_EQ(got.PackageDescription, c.info.PackageDescription);
      EXPECT_EQ(got.LoaderOffset, c.info.LoaderOffset);
      EXPECT_EQ(got.LoaderEnd, c.info.LoaderEnd);
      EXPECT_EQ(got.LoaderSize, c.info.LoaderSize);
      EXPECT_EQ(got.FlashSize, c.info.FlashSize);
      // Only the header is read, never the images.
      EXPECT_EQ(fake.files.bytes_read - read_by_opening, 64 + kPackageHeaderLength);
    }
  }
}

TEST(ReadPackageHeader, FileFaultsEndTheRunWithTheirNumbers) {
  const struct {
    const char* name;
    FakeFileFaults faults;
    int status;
  } kCases[] = {
      {"open", {.open_error = EACCES}, kIoOpenFailed},
      {"read", {.read_error = EIO}, kIoReadFailed},
      {"seek", {.seek_error = EIO}, kIoSeekFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.files["/kavro-upgrade"] =
        fw::AppendPackage(fw::DosProgram(), fw::kDeliveredDescription, kLoader, kFlash);
    fake.files.faults["/kavro-upgrade"] = c.faults;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fake.RunToEnd([&] { ReadPackageHeader(fake.files, fake.exits, fake.upgrade); }),
              c.status);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/kavro-upgrade"), std::string::npos);
  }
}

// The utility as the linker wrote it, with a package appended behind its ELF image.
TEST(ReadPackageHeader, FindsThePackageBehindAnElfProgram) {
  std::ifstream in(std::string(KAVRO_BIN_DIR) + "/kavro-upgrade", std::ios::binary);
  ASSERT_TRUE(in) << "kavro-upgrade is not built";
  std::string bare((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = testing::TempDir() + "/packed-kavro-upgrade-" + std::to_string(getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out << fw::AppendPackage(bare, fw::kDeliveredDescription, kLoader, kFlash);
  }
  FakePlatform fake;
  RealFileSystem files;
  Upgrade upgrade;
  upgrade.PackagePath = path;
  ReadPackageHeader(files, fake.exits, upgrade);
  unlink(path.c_str());
  EXPECT_EQ(upgrade.Package.LoaderOffset, static_cast<int32_t>(bare.size()) + 48);
  EXPECT_EQ(upgrade.Package.LoaderSize, static_cast<int32_t>(kLoader.size()));
  EXPECT_EQ(upgrade.Package.FlashSize, static_cast<int32_t>(kFlash.size()));
  EXPECT_EQ(upgrade.Package.PackageDescription.substr(0, 29), fw::kDeliveredDescription);
}

}  // namespace
}  // namespace kavro
