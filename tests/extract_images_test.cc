/*
 * Each row of one table makes a program file in memory with a firmware package behind it, lets
 * ReadPackageHeader take in the header, sets faults in the fake file system and runs
 * ExtractImages. RunToEnd turns a Termination into a status, so a run that ends early can be
 * compared just like one that returns. The checks then read the fake console's transcript and
 * screen and the fake file system's contents. Each row gets a new FakePlatform, so no fault, file
 * or screen text passes from one row to the next.
 */
#include "package/extract_images.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <regex>
#include <vector>

#include "fakes/fake_platform.h"
#include "firmware_gen/firmware_gen.h"
#include "package/read_package_header.h"
#include "platform/io_failure.h"
#include "sequence/outcome.h"

namespace kavro {
namespace {

namespace fw = firmware;

// The same path that FakePlatform puts into its Platform. The two must stay equal, or the contents
// and faults set under this name would belong to a file the run does not use.
constexpr const char* kProgram = "/kavro-upgrade";
constexpr size_t kLoaderOffset = 45648 + 48;

// The BytesCopied of every progress line written, in order, each checked
// against the flash size it shows.
std::vector<int64_t> Progress(const std::string& transcript, int64_t flash_size) {
  std::vector<int64_t> shown;
  static const std::regex kLine("Processing byte ([0-9]+) OF ([0-9]+)");
  for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    // A wrong size is reported but does not stop the collection, so the caller can still compare
    // the whole list.
    EXPECT_EQ(std::stoll((*it)[2]), flash_size);
    shown.push_back(std::stoll((*it)[1]));
  }
  return shown;
}

std::vector<int64_t> Steps(int64_t size) {
  std::vector<int64_t> steps;
  // The strict comparison keeps an exact multiple from being listed twice: 10000 gives {10000},
  // 10001 gives {10000, 10001}, and 390870 gives 39 full steps and then 390870.
  for (int64_t at = 10000; at < size; at += 10000) steps.push_back(at);
  steps.push_back(size);
  return steps;
}

// |image| with one hex digit of a record's data changed at |at| or just after,
// so that the record's checksum no longer fits.
std::string Damaged(std::string image, size_t at) {
  // Hex digits contain no 'S', so the nearest one at or before |at| begins the record that holds
  // it.
  size_t line = image.rfind('S', at);
  // Skips the type, length and address at the front of the record. With a record that starts at
  // 3995, |at| moves from 4000 to 4007; a position already further in stays.
  at = std::max(at, line + 12);
  // Either branch writes a digit that differs from the old one and is still valid hex, so the
  // record keeps its form and length.
  image[at] = image[at] == '0' ? '1' : '0';
  return image;
}

// The rows of the table fill these members by position, so a new member belongs at the end, with a
// default, or the existing rows change their meaning.
struct ExtractCase {
  const char* name;
  std::string loader;
  std::string flash;
  std::optional<int> status;     // nothing: both images were copied
  std::vector<int64_t> progress;  // BytesCopied of each progress line
  std::function<void(FakeFileSystem&)> before = nullptr;
  size_t cut = 0;                 // keep only this many package bytes (0: all)
  std::string trailer = "";       // bytes after the flash code
};

TEST(ExtractImages, CopiesBothImagesOrEndsTheRun) {
  const std::string loader = fw::DeliveredLoader();
  const std::string flash = fw::DeliveredFlash();
  const std::string small_loader = fw::SmallLoader(3);
  const std::string flash_10000 = fw::FlashOfSize(10000);
  const std::string flash_10001 = fw::FlashOfSize(10001);
  const std::string big_loader = fw::SmallLoader(700);  // more than one buffer
  auto full_disk = [](const char* name, int64_t space) {
    // Captures by copy, because the returned function is called long after |name| and |space| have
    // gone out of scope.
    return [=](FakeFileSystem& files) { files.faults[name].space = space; };
  };

  // The progress lists show how far a run gets. Damage at byte 15000 of the flash code ends the
  // second pass before its line, so 10000 is the last one shown, while a file that ends after
  // 25000 flash bytes still shows its short third pass.
  const ExtractCase kCases[] = {
      {"delivered sizes", loader, flash, std::nullopt, Steps(390870), nullptr, 0,
       "bytes after the flash code are never copied"},
      {"flash of 10000 bytes takes one pass", small_loader, flash_10000, std::nullopt, {10000}},
      {"flash of 10001 bytes takes two", small_loader, flash_10001, std::nullopt, {10000, 10001}},
      {"loader above the buffer goes in passes", big_loader, flash_10001, std::nullopt,
       {10000, 10001}},
      {"leftovers are replaced, not appended to", small_loader, flash_10001, std::nullopt,
       {10000, 10001},
       [](FakeFileSystem& files) {
         // Both leftovers are longer than the new images, so writing over them in place would
         // leave old bytes at the end. The fake CreateNew also refuses a name that exists, with
         // EEXIST.
         files.files[kLoaderTempFile] = std::string(50000, 'x');
         files.files[kFlashTempFile] = std::string(50000, 'y');
       }},
      {"flash size 0", small_loader, "", kOutcomeFirmwareChecksum, {}},
      {"file ends inside the loader", loader, flash, kOutcomeFirmwareChecksum, {}, nullptr,
       5000},
      {"file ends inside the flash code", loader, flash, kOutcomeFirmwareChecksum,
       {10000, 20000, 25000}, nullptr, 9344 + 25000},
      {"damaged loader record", Damaged(loader, 4000), flash, kOutcomeFirmwareChecksum, {}},
      {"damaged flash record", loader, Damaged(flash, 15000), kOutcomeFirmwareChecksum,
       {10000}},
      {"flash code without its closing record", loader,
       flash.substr(0, flash.size() - 16), kOutcomeFirmwareChecksum, Steps(390854)},
      {"disk full in the flash code", loader, flash, kOutcomeFirmwareChecksum, {10000},
       full_disk(kFlashTempFile, 15000)},
      {"disk full exactly at a pass", loader, flash, kOutcomeFirmwareChecksum, {10000},
       full_disk(kFlashTempFile, 10000)},
      // A short loader write has no verdict of its own: the flash code is
      // still copied, and the size test at the end finds the short loader.
      {"disk full in the loader", loader, flash, kOutcomeFirmwareChecksum, Steps(390870),
       full_disk(kLoaderTempFile, 100)},
      {"disk full in the loader, then no room for the flash file", loader, flash,
       kOutcomeTempCreate, {},
       [](FakeFileSystem& files) {
         // The short loader alone would let the run go on to the size test; the failed creation of
         // the flash file comes first and decides the status.
         files.faults[kLoaderTempFile].space = 100;
         files.faults[kFlashTempFile].create_error = ENOSPC;
       }},
      {"disk full in a loader copied in passes", big_loader, flash_10001,
       kOutcomeFirmwareChecksum, {}, full_disk(kLoaderTempFile, 15000)},
      {"loader file cannot be created", loader, flash, kOutcomeTempCreate, {},
       [](FakeFileSystem& files) { files.faults[kLoaderTempFile].create_error = EROFS; }},
      {"flash file cannot be created", loader, flash, kOutcomeTempCreate, {},
       [](FakeFileSystem& files) { files.faults[kFlashTempFile].create_error = EACCES; }},
      {"flash file write error", loader, flash, kIoWriteFailed, {},
       [](FakeFileSystem& files) { files.faults[kFlashTempFile].write_error = EIO; }},
      {"program file read error", loader, flash, kIoReadFailed, {},
       [](FakeFileSystem& files) { files.faults[kProgram].read_error = EIO; }},
      {"program file cannot be opened", loader, flash, kIoOpenFailed, {},
       [](FakeFileSystem& files) { files.faults[kProgram].open_error = ENOENT; }},
  };
  for (const ExtractCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    std::string program =
        fw::AppendPackage(fw::DosProgram(), fw::kDeliveredDescription, c.loader, c.flash);
    // The cut counts from the start of the loader: 9344 + 25000 keeps 45696 + 34344 = 80040 bytes
    // of the file, which is the whole loader and 25000 bytes of flash code.
    if (c.cut) program.resize(kLoaderOffset + c.cut);
    program += c.trailer;
    fake.files.files[kProgram] = program;
    ReadPackageHeader(fake.upgrade);
    // Comes after the header is read, so that an open or read fault on the program file strikes
    // the extraction and not ReadPackageHeader.
    if (c.before) c.before(fake.files);

    testing::internal::CaptureStderr();
    std::optional<int> status = fake.RunToEnd([&] { ExtractImages(fake.upgrade); });
    // Ends the capture and drops the text. Google Test allows one stderr capture at a time, so the
    // next row could not start its own without this.
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fake.console.Row(1), "3 Check data integrity for Modem firmware");
    // The size shown comes from the full flash image even where the file was cut short.
    EXPECT_EQ(Progress(fake.console.transcript, static_cast<int64_t>(c.flash.size())),
              c.progress);
    EXPECT_EQ(fake.files.files[kProgram], program) << "the program file was changed";
    // Without a progress line there is no last value to take, and back() on an empty vector is
    // undefined.
    if (!c.progress.empty()) {
      EXPECT_EQ(fake.console.Row(2), "Processing byte " + std::to_string(c.progress.back()) +
                                         " OF " + std::to_string(c.flash.size()));
    }
    // The contents are compared just for runs that returned; a run that was ended may leave
    // partial files.
    if (!c.status) {
      EXPECT_EQ(fake.files.files[kLoaderTempFile], c.loader);
      EXPECT_EQ(fake.files.files[kFlashTempFile], c.flash);
      EXPECT_EQ(fake.files.open_files, 0);
    }
  }
}

}  // namespace
}  // namespace kavro
