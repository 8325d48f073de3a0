#include "unpack/extract_images.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <vector>

#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "sequence/exit_routine.h"
#include "status/status.h"
#include "unpack/read_package_header.h"

namespace kavro {
namespace {

namespace fw = firmware;

constexpr const char* kProgram = "/kavro-upgrade";
// Where the loader starts in the package file, 45696. The byte positions in the expected messages
// build on it: a file cut 5000 bytes into the loader ends at 50696.
constexpr size_t kLoaderOffset = 45648 + 48;

// The BytesCopied of every progress line written, in order, each checked
// against the flash size it shows.
std::vector<int64_t> Progress(const std::string& transcript, int64_t flash_size) {
  std::vector<int64_t> shown;
  static const std::regex kLine("Processing byte ([0-9]+) OF ([0-9]+)");
  for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    // A wrong total is reported here, so the callers need to compare only the first number of each
    // line.
    EXPECT_EQ(std::stoll((*it)[2]), flash_size);
    shown.push_back(std::stoll((*it)[1]));
  }
  return shown;
}

// The progress expected for |size| bytes copied in passes of 10000: 10001 gives 10000 and 10001,
// while 10000 gives a single step, because the loop stops short of |size|. A size of 0 would still
// give one step, so the row for an empty flash code writes its empty list itself.
std::vector<int64_t> Steps(int64_t size) {
  std::vector<int64_t> steps;
  for (int64_t at = 10000; at < size; at += 10000) steps.push_back(at);
  steps.push_back(size);
  return steps;
}

// |image| with one hex digit in the data of the record at |at| changed, so
// that the record keeps its length and only its checksum no longer fits.
std::string Damaged(std::string image, size_t at) {
  const size_t line = image.rfind('S', at);
  const size_t end = image.find_first_of("\r\n", line);
  // The middle of a record of data is data: past its type, count and address,
  // before its checksum.
  const size_t digit = line + (end - line) / 2;
  EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(image[digit]))) << image.substr(line, 80);
  image[digit] = image[digit] == '0' ? '1' : '0';
  return image;
}

struct ExtractCase {
  const char* name;
  std::string loader;
  std::string flash;
  std::optional<int> status;      // nothing: both images were copied
  std::vector<int64_t> progress;  // BytesCopied of each progress line
  std::function<void(FakeFileSystem&)> before = nullptr;
  size_t cut = 0;            // keep only this many package bytes (0: all)
  std::string trailer = "";  // bytes after the flash code
  std::string report = "";   // a part of what standard error says
};

TEST(ExtractImages, CopiesBothImagesOrEndsTheRun) {
  const std::string loader = fw::DeliveredLoader();
  const std::string flash = fw::DeliveredFlash();
  const std::string small_loader = fw::SmallLoader(3);
  const std::string flash_10000 = fw::FlashOfSize(10000);
  const std::string flash_10001 = fw::FlashOfSize(10001);
  const std::string big_loader = fw::SmallLoader(700);  // more than one buffer
  auto full_disk = [](const char* name, int64_t space) {
    return [=](FakeFileSystem& files) { files.faults[name].space = space; };
  };

  const ExtractCase kCases[] = {
      {"delivered sizes", loader, flash, std::nullopt, Steps(390870), nullptr, 0,
       "bytes after the flash code are never copied"},
      {"flash of 10000 bytes takes one pass", small_loader, flash_10000, std::nullopt, {10000}},
      {"flash of 10001 bytes takes two", small_loader, flash_10001, std::nullopt, {10000, 10001}},
      {"loader above the buffer goes in passes",
       big_loader,
       flash_10001,
       std::nullopt,
       {10000, 10001}},
      {"the user's files and a live run's folder stay, a dead run's folder goes",
       small_loader,
       flash_10001,
       std::nullopt,
       {10000, 10001},
       [](FakeFileSystem& files) {
         files.files["./tmp.001"] = "mine";
         files.files["./TMP.001"] = "mine";
         files.files["./tmp.002"] = "mine";
         // Both marked as a run marks its folder; only the live one is locked.
         files.folders["./kavro-upgrade.Live00"].locked = true;
         files.files["./kavro-upgrade.Live00/.run-mark"] = RunMarkText();
         files.files["./kavro-upgrade.Live00/tmp.001"] = "a live run's";
         files.folders["./kavro-upgrade.Dead00"];
         files.files["./kavro-upgrade.Dead00/.run-mark"] = RunMarkText();
         files.files["./kavro-upgrade.Dead00/tmp.002"] = "a killed run's";
       },
       0,
       "",
       "kavro-upgrade: removed ./kavro-upgrade.Dead00, left behind by an earlier run\n"
       "kavro-upgrade: left ./kavro-upgrade.Live00 as it is: a run that is still going holds "
       "it\n"},
      // Only a folder that is plainly a dead run's own goes: not one whose
      // mark has more text than a run writes, nor one whose file has a second
      // name elsewhere.
      {"a look-alike mark and a hard-linked file keep their folders",
       small_loader,
       flash_10001,
       std::nullopt,
       {10000, 10001},
       [](FakeFileSystem& files) {
         files.folders["./kavro-upgrade.Look00"];
         files.files["./kavro-upgrade.Look00/.run-mark"] = RunMarkText() + "and my notes\n";
         files.files["./kavro-upgrade.Look00/tmp.001"] = "mine";
         files.folders["./kavro-upgrade.Link00"];
         files.files["./kavro-upgrade.Link00/.run-mark"] = RunMarkText();
         files.files["./kavro-upgrade.Link00/tmp.002"] = "also in my home folder";
         files.links["./kavro-upgrade.Link00/tmp.002"] = 2;
       },
       0,
       "",
       "kavro-upgrade: left ./kavro-upgrade.Link00 as it is: it holds tmp.002 (2 names), a hard "
       "link to a file that is not only the run's\n"},
      {"flash size 0",
       small_loader,
       "",
       kOutcomeFirmwareChecksum,
       {},
       nullptr,
       0,
       "",
       "the package header in /kavro-upgrade gives the flash code 0 bytes"},
      {"file ends inside the loader",
       loader,
       flash,
       kOutcomeFirmwareChecksum,
       {},
       nullptr,
       5000,
       "",
       "the flash loader in /kavro-upgrade is cut short: the file ends at byte 50696, 5000 "
       "bytes into the flash loader of 9344 bytes"},
      {"file ends inside the flash code",
       loader,
       flash,
       kOutcomeFirmwareChecksum,
       {10000, 20000, 25000},
       nullptr,
       9344 + 25000,
       "",
       "the flash code in /kavro-upgrade is cut short: the file ends at byte 80040, 25000 "
       "bytes into the flash code of 390870 bytes"},
      {"damaged loader record",
       Damaged(loader, 4000),
       flash,
       kOutcomeFirmwareChecksum,
       {},
       nullptr,
       0,
       "",
       "the flash loader in /kavro-upgrade is damaged: "},
      {"damaged flash record",
       loader,
       Damaged(flash, 15000),
       kOutcomeFirmwareChecksum,
       {10000},
       nullptr,
       0,
       "",
       "the flash code in /kavro-upgrade is damaged: "},
      {"flash code without its closing record", loader, flash.substr(0, flash.size() - 16),
       kOutcomeFirmwareChecksum, Steps(390854)},
      // A temporary file that cannot be written whole is the working
      // folder's fault, never the firmware's.
      {"disk full in the flash code",
       loader,
       flash,
       kOutcomeTempCreate,
       {10000},
       full_disk(kFakeFlashTempFile, 15000),
       0,
       "",
       "write(./kavro-upgrade.AbC123/tmp.002): No space left on device, after 15000 of 390870 "
       "bytes"},
      {"disk full exactly at a pass",
       loader,
       flash,
       kOutcomeTempCreate,
       {10000},
       full_disk(kFakeFlashTempFile, 10000),
       0,
       "",
       "after 10000 of 390870 bytes"},
      {"disk full in the loader",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       full_disk(kFakeLoaderTempFile, 100),
       0,
       "",
       "write(./kavro-upgrade.AbC123/tmp.001): No space left on device, after 100 of 9344 "
       "bytes"},
      {"disk full in a loader copied in passes",
       big_loader,
       flash_10001,
       kOutcomeTempCreate,
       {},
       full_disk(kFakeLoaderTempFile, 15000)},
      {"quota exceeded",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       [](FakeFileSystem& files) { files.faults[kFakeFlashTempFile].write_error = EDQUOT; },
       0,
       "",
       "write(./kavro-upgrade.AbC123/tmp.002): Disk quota exceeded, after 0 of"},
      {"flash file write error",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       [](FakeFileSystem& files) { files.faults[kFakeFlashTempFile].write_error = EIO; },
       0,
       "",
       "write(./kavro-upgrade.AbC123/tmp.002): Input/output error"},
      // A file system that takes every write and keeps less (a share that
      // lost its server) is caught by the written file's size.
      {"flash file that keeps less than it was sent", loader, flash, kOutcomeTempCreate,
       Steps(390870), [](FakeFileSystem& files) { files.faults[kFakeFlashTempFile].kept = 200000; },
       0, "", "tmp.002 holds 200000 bytes, not 390870"},
      {"loader file that keeps less than it was sent", loader, flash, kOutcomeTempCreate,
       Steps(390870), [](FakeFileSystem& files) { files.faults[kFakeLoaderTempFile].kept = 9000; },
       0, "", "tmp.001 holds 9000 bytes, not 9344"},
      {"run folder cannot be made",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       [](FakeFileSystem& files) { files.make_folder_error = EROFS; },
       0,
       "",
       "kavro-upgrade: mkdtemp(./kavro-upgrade.XXXXXX): Read-only file system\n"},
      {"loader file cannot be created",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       [](FakeFileSystem& files) { files.faults[kFakeLoaderTempFile].create_error = ENOSPC; },
       0,
       "",
       "open(./kavro-upgrade.AbC123/tmp.001): No space left on device"},
      {"flash file cannot be created",
       loader,
       flash,
       kOutcomeTempCreate,
       {},
       [](FakeFileSystem& files) { files.faults[kFakeFlashTempFile].create_error = EACCES; }},
      {"program file read error",
       loader,
       flash,
       kIoReadFailed,
       {},
       [](FakeFileSystem& files) { files.faults[kProgram].read_error = EIO; }},
      // The extraction reads the descriptor the header was read through,
      // never the name again.
      {"program file that could no longer be opened", loader, flash, std::nullopt, Steps(390870),
       [](FakeFileSystem& files) { files.faults[kProgram].open_error = ENOENT; }},
  };
  for (const ExtractCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    std::string program =
        fw::AppendPackage(fw::DosProgram(), fw::kDeliveredDescription, c.loader, c.flash);
    if (c.cut) program.resize(kLoaderOffset + c.cut);
    program += c.trailer;
    fake.files.files[kProgram] = program;
    ReadPackageHeader(fake.files, fake.exits, fake.upgrade);
    if (c.before) c.before(fake.files);

    const std::map<std::string, std::string> files_before = fake.files.files;
    std::string loader_made;
    std::string flash_made;
    testing::internal::CaptureStderr();
    std::optional<int> status = fake.RunToEnd([&] {
      InstallExitRoutine(fake.platform, fake.upgrade, fake.images);
      ExtractImages(fake.console, fake.exits, fake.upgrade, fake.images);
      loader_made = fake.files.files[fake.images.loader_path];
      flash_made = fake.files.files[fake.images.flash_path];
      // A run that goes on to the download ends later; its end is the same.
      fake.exits.Terminate(kOutcomeSuccess);
    });
    const std::string report = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status ? *c.status : kOutcomeSuccess);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    // Only what the run made is gone, its folder too, and a killed run's
    // leftovers.
    for (const auto& [name, contents] : files_before) {
      if (name.rfind("./kavro-upgrade.Dead00/", 0) == 0) continue;
      EXPECT_EQ(fake.files.files.count(name), 1u) << name;
    }
    EXPECT_EQ(fake.files.folders.count("./kavro-upgrade.Dead00"), 0u);
    EXPECT_EQ(fake.files.files.count(kFakeLoaderTempFile), 0u);
    EXPECT_EQ(fake.files.files.count(kFakeFlashTempFile), 0u);
    EXPECT_EQ(fake.files.folders.count(kFakeRunFolder), 0u);
    EXPECT_EQ(fake.console.Row(1), "3 Check data integrity for Modem firmware");
    EXPECT_EQ(Progress(fake.console.transcript, static_cast<int64_t>(c.flash.size())), c.progress);
    EXPECT_EQ(fake.files.files[kProgram], program) << "the program file was changed";
    if (!c.progress.empty()) {
      // The outcome's message, if any, follows at the cursor.
      const std::string last = "Processing byte " + std::to_string(c.progress.back()) + " OF " +
                               std::to_string(c.flash.size());
      EXPECT_EQ(fake.console.Row(2).substr(0, last.size()), last);
    }
    if (!c.status) {
      EXPECT_EQ(loader_made, c.loader);
      EXPECT_EQ(flash_made, c.flash);
      EXPECT_EQ(fake.files.open_files, 0);
    }
  }
}

}  // namespace
}  // namespace kavro
