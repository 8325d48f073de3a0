/*
 * Checks generated firmware images for exact size, record layout, checksums and repeatability,
 * then checks that the command-line generator writes files that hold to the same rules. The first
 * tests build an image in memory and take it apart again: one helper decodes the records, another
 * feeds the text to the package's own S-record check. The tests of the fixture also write images
 * into a folder of their own for srec_info to judge, or run the generator there and read its
 * output back. The expected sizes and counts follow from one another, so a change to the record
 * shape moves several of them at once.
 */
#include "kavro-firmware-gen/firmware_gen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/srecord_check.h"

namespace kavro {
namespace {

namespace fw = firmware;

struct Record {
  char type;
  uint32_t address;
  std::vector<uint8_t> data;
};

// Splits |image| at |line_end| (which must end every line) and decodes each
// S3 or S7 record.
std::vector<Record> Records(const std::string& image, const std::string& line_end) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < image.size()) {
    size_t end = image.find(line_end, at);
    EXPECT_NE(end, std::string::npos) << "a line without its line end at " << at;
    // A failed expectation does not leave the function. With |end| at npos the next position would
    // wrap round to a small number (npos + 2 is 1) and send the loop back over the image.
    if (end == std::string::npos) break;
    std::string line = image.substr(at, end - at);
    // Catches a line end with more carriage returns than |line_end| has: CR CR LF split at CR LF
    // leaves one behind.
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    Record r{line[1], static_cast<uint32_t>(std::stoul(line.substr(4, 8), nullptr, 16)), {}};
    // Data starts after the type, two count digits and eight address digits, and stops before the
    // two checksum digits. "S70500000000FA" has 14 characters, so 12 + 2 < 14 fails at once and
    // its data stays empty.
    for (size_t i = 12; i + 2 < line.size(); i += 2) {
      r.data.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    records.push_back(r);
    at = end + line_end.size();
  }
  return records;
}

bool SrecordsGood(const std::string& image) {
  SrecordCheck check;
  // Fed in odd pieces, as the extraction's passes cut it.
  for (size_t at = 0; at < image.size(); at += 997) {
    // The last piece is whatever is left: an image of 9344 bytes goes in as nine pieces of 997 and
    // one of 371.
    size_t n = std::min<size_t>(997, image.size() - at);
    if (!check.Feed(reinterpret_cast<const uint8_t*>(image.data()) + at, n)) return false;
  }
  return check.Finish();
}

TEST(FirmwareGen, DeliveredLoaderHasTheDeliveredShape) {
  const std::string loader = fw::DeliveredLoader(7);
  EXPECT_EQ(loader.size(), 9344u);
  EXPECT_TRUE(SrecordsGood(loader));
  std::vector<Record> records = Records(loader, "\r\r\n");
  ASSERT_EQ(records.size(), 192u);
  EXPECT_EQ(loader.substr(loader.size() - 17), "S70500000000FA\r\r\n");
  uint32_t next = 0x9000;
  // The first record holds 3 bytes, the next 189 hold 16 and the last 13: 3040 in all, which is
  // 0xBE0 and ends at 0x9BE0. An S3 line takes 14 characters, two more a byte and three for its
  // line end, so 191 lines make 9327; the S7 line's 17 bring the image to 9344.
  for (size_t i = 0; i < 191; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].type, '3');
    EXPECT_EQ(records[i].address, next);
    EXPECT_EQ(records[i].data.size(), i == 0 ? 3u : i == 190 ? 13u : 16u);
    next += static_cast<uint32_t>(records[i].data.size());
  }
  EXPECT_EQ(next, 0x9BE0u);
  EXPECT_EQ(records[191].type, '7');
  EXPECT_EQ(fw::DeliveredLoader(7), loader);
  EXPECT_NE(fw::DeliveredLoader(8), loader);
}

TEST(FirmwareGen, DeliveredFlashHasTheDeliveredShape) {
  const std::string flash = fw::DeliveredFlash(7);
  EXPECT_EQ(flash.size(), 390870u);
  EXPECT_TRUE(SrecordsGood(flash));
  std::vector<Record> records = Records(flash, "\r\n");
  ASSERT_EQ(records.size(), 8165u);
  EXPECT_EQ(records.back().type, '7');
  // The S7 record's address is not that of any data, so it must not count towards the lowest
  // address or the runs.
  records.pop_back();

  size_t data = 0, full = 0, runs = 0, descents = 0;
  // These starting values make the first record, at address 0, open a run without counting as a
  // descent.
  uint32_t lowest = UINT32_MAX, highest = 0, previous_end = UINT32_MAX, previous_start = 0;
  for (const Record& r : records) {
    EXPECT_EQ(r.type, '3');
    data += r.data.size();
    full += r.data.size() == 16;
    lowest = std::min(lowest, r.address);
    highest = std::max(highest, r.address + static_cast<uint32_t>(r.data.size()) - 1);
    // A run is a stretch of records each starting where the one before ended.
    if (r.address != previous_end) ++runs;
    if (r.address < previous_start) ++descents;
    previous_end = r.address + static_cast<uint32_t>(r.data.size());
    previous_start = r.address;
  }
  EXPECT_EQ(data, 130115u);
  EXPECT_EQ(full, 8117u);
  EXPECT_EQ(lowest, 0u);
  // The last address is inclusive, so the image spans 130980 addresses for 130115 data bytes:
  // there are gaps between the runs.
  EXPECT_EQ(highest, 0x1FFA3u);
  EXPECT_EQ(runs, 37u);
  EXPECT_GT(descents, 1u) << "the records must not come in address order";
  EXPECT_EQ(records[0].address, 0u);
  EXPECT_EQ(records[0].data, std::vector<uint8_t>{0x00});
  // The second record starts at 0 again, over the lone byte of the first. It therefore opens a
  // second run, as 0 is not the previous end of 1, but it is no descent.
  EXPECT_EQ(records[1].address, 0u);
  EXPECT_EQ(fw::DeliveredFlash(7), flash);
}

TEST(FirmwareGen, FlashOfSizeIsExactlyThatLong) {
  // An S-record has an even number of characters, so with line ends of two characters no choice of
  // record lengths alone reaches the odd sizes.
  for (int64_t size :
       {fw::kSmallestFlashOfSize, int64_t{35}, int64_t{10000}, int64_t{10001}, int64_t{65537}}) {
    SCOPED_TRACE(size);
    std::string flash = fw::FlashOfSize(size, 3);
    EXPECT_EQ(static_cast<int64_t>(flash.size()), size);
    EXPECT_TRUE(SrecordsGood(flash));
  }
  EXPECT_THROW(fw::FlashOfSize(33), std::invalid_argument);
}

class FirmwareFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    folder_ = testing::TempDir() + "/firmware-gen-" + std::to_string(getpid());
    mkdir(folder_.c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& contents) {
    std::string path = folder_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // another program opens it. Binary mode keeps the carriage returns as they are.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // The exit status of a command, its output thrown away.
  static int Run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    // A shell that cannot find the command exits with 127, so a missing srec_info fails the case
    // that expects 1 as well as those that expect 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
};

// An independent S-record reader accepts the images; the loader's doubled
// carriage returns are the one thing it does not know.
TEST_F(FirmwareFiles, AnIndependentReaderAcceptsTheImages) {
  std::string loader = fw::DeliveredLoader();
  std::string single_cr;
  for (size_t i = 0; i < loader.size(); ++i) {
    // Drops a carriage return that has another right behind it, so CR CR LF becomes CR LF.
    if (!(loader[i] == '\r' && i + 1 < loader.size() && loader[i + 1] == '\r')) {
      single_cr += loader[i];
    }
  }
  std::string flash = fw::DeliveredFlash();
  const struct {
    const char* name;
    std::string contents;
    int status;
  } kCases[] = {
      {"loader.s", single_cr, 0},
      {"flash.s", flash, 0},
      {"small.s", fw::SmallFlash(5), 0},
      {"sized.s", fw::FlashOfSize(20000), 0},
      {"bad.s", flash.substr(0, 100) + (flash[100] == '0' ? "1" : "0") + flash.substr(101), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("srec_info '" + Write(c.name, c.contents) + "'"), c.status);
  }
}

// The data bytes of an image's S3 records, in the order they come.
std::string DataInOrder(const std::string& image) {
  std::string data;
  std::istringstream lines(image);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Passes over the closing record, whose address field would otherwise be the only thing to
    // misread as an image's content.
    if (line.rfind("S3", 0) != 0) continue;
    for (size_t at = 12; at + 2 < line.size(); at += 2) {
      data.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
  }
  return data;
}

TEST_F(FirmwareFiles, AVersionIsCarriedAtTheStartOfTheCode) {
  const struct {
    const char* name;
    std::string plain;
    std::string carrying;
  } kCases[] = {
      {"delivered", fw::DeliveredFlash(3), fw::DeliveredFlash(3, "1.30")},
      {"small", fw::SmallFlash(5, 3), fw::SmallFlash(5, 3, "10.20")},
      {"sized", fw::FlashOfSize(20000, 3), fw::FlashOfSize(20000, 3, "1.9")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same shape, and the same bytes past the version's.
    ASSERT_EQ(c.carrying.size(), c.plain.size());
    const std::string plain = DataInOrder(c.plain), carrying = DataInOrder(c.carrying);
    // The version takes the place of the first bytes of the code and adds none. The delivered
    // image begins with a one-byte record before that code, so there the mark is looked for one
    // byte later.
    const size_t skip = std::string(c.name) == "delivered" ? 1 : 0;  // its lone 0x00 first
    const std::string version = carrying.substr(skip + fw::kVersionMark.size());
    EXPECT_EQ(carrying.substr(skip, fw::kVersionMark.size()), fw::kVersionMark);
    // The version text ends at a NUL; packing it again tells how many bytes it took up, and from
    // there on both images of seed 3 must agree.
    const size_t text = fw::VersionData(version.substr(0, version.find('\0'))).size();
    EXPECT_EQ(carrying.substr(skip + text), plain.substr(skip + text));
    EXPECT_EQ(Run("srec_info '" + Write(std::string(c.name) + ".s", c.carrying) + "'"), 0);
  }
  EXPECT_THROW(fw::SmallFlash(1, 1, "1.20"), std::invalid_argument);
  EXPECT_THROW(fw::FlashOfSize(34, 1, "1.20"), std::invalid_argument);
}

TEST_F(FirmwareFiles, TheProgramStreamsAFlashOfAnySize) {
  const std::string gen = std::string(KAVRO_BIN_DIR) + "/kavro-firmware-gen";
  const std::string path = folder_ + "/big.s";
  ASSERT_EQ(Run(gen + " flash --size 3000001 --seed 9 '" + path + "'"), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000001);
  std::ifstream in(path, std::ios::binary);
  SrecordCheck check;
  char piece[65536];
  // The last read comes up short and fails, yet has delivered bytes, so gcount() decides as well:
  // 3000001 bytes are 45 full pieces and one of 50881.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    ASSERT_TRUE(check.Feed(reinterpret_cast<uint8_t*>(piece), static_cast<size_t>(in.gcount())))
        << check.error();
  }
  EXPECT_TRUE(check.Finish()) << check.error();

  const std::string loader = folder_ + "/loader.s";
  ASSERT_EQ(Run(gen + " loader '" + loader + "'"), 0);
  std::ifstream loader_in(loader, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(loader_in)), std::istreambuf_iterator<char>());
  // Without --seed the program must give the same loader as seed 1.
  EXPECT_EQ(text, fw::DeliveredLoader(1));
  EXPECT_NE(Run(gen + " flash --size 12 '" + folder_ + "/tiny.s'"), 0);
}

}  // namespace
}  // namespace kavro
