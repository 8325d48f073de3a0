/*
 * Checks the SHA-256 class against known digests, then the summary of a firmware package appended
 * to a program file. The fixture builds such a file as a string, puts it into the fake file system
 * and runs SummarizePackage on it; FormatPackageSummary and CarriedFirmwareLine then turn the same
 * result into text. Damage is made by cutting the string, changing one byte or spoiling one
 * record, so that each case has a single cause. The last test works on real folders, because the
 * hint it checks depends on whether a carrier file exists beside the program.
 */
#include "package/package_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_files.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "package/sha256.h"

namespace kavro {
namespace {

namespace fw = firmware;
using ::testing::HasSubstr;
using ::testing::Not;

// Hashes the text in one Update call. The package tests use it for the expected digests too, so
// they lean on the known digests checked just below.
std::string Digest(std::string_view text) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.FinishHex();
}

TEST(Sha256, GivesTheStandardsDigests) {
  const struct {
    std::string message;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The string lengths choose the paths: nothing at all, 3 bytes, 56 bytes, which leave no room
  // for the 8-byte length in the same 64-byte block, and a million bytes for many blocks.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(Digest(c.message), c.digest);
    // Fed in uneven pieces, across the 64-byte blocks, the digest is the same.
    Sha256 pieces;
    const auto* data = reinterpret_cast<const uint8_t*>(c.message.data());
    // The pieces are 1, 14, 27, 40, 53, 66, 79, 92, 105, 21, 34 bytes and so on, so a block
    // boundary falls at varying places within them. std::min trims the last piece to what is left.
    // For the empty message the loop makes no Update call, which checks FinishHex on an untouched
    // object.
    for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step % 97 + 13) {
      pieces.Update(data + at, std::min(step, c.message.size() - at));
    }
    EXPECT_EQ(pieces.FinishHex(), c.digest);
  }
}

// A program file in memory: the stand-in DOS program (its image ends at
// 45648), the package header and the images.
class Summary : public testing::Test {
 protected:
  static constexpr const char* kPath = "program";
  // The arguments 80 and 90 in Packed() agree with this number if read as a DOS header's bytes in
  // the last page and count of 512-byte pages: 89 * 512 + 80 = 45648. A change to either argument
  // moves every offset expected below.
  static constexpr int64_t kImageEnd = 45648;

  std::string Packed(std::string_view loader, std::string_view flash) const {
    return fw::AppendPackage(fw::DosProgram(80, 90), fw::kDeliveredDescription, loader, flash);
  }
  // Each call replaces the file at kPath, so one test can summarize several files in turn. Faults
  // set in files_ stay in force between calls.
  PackageSummary Of(std::string file, bool check_images = true) {
    files_.files[kPath] = std::move(file);
    return SummarizePackage(files_, kPath, check_images);
  }

  const std::string loader_ = fw::SmallLoader(4);
  const std::string flash_ = fw::SmallFlash(9);
  FakeFileSystem files_;
};

TEST_F(Summary, TellsWhatASoundPackageHolds) {
  PackageSummary s = Of(Packed(loader_, flash_) + "trailing");
  EXPECT_EQ(s.status, kPackageInfoSound);
  EXPECT_EQ(s.image_end, kImageEnd);
  // The header takes 48 bytes, which puts the loader at 45648 + 48 = 45696, the offset spelled out
  // in the text below. The flash code follows the loader without a gap.
  EXPECT_EQ(s.loader.offset, kImageEnd + 48);
  EXPECT_EQ(s.loader.size, static_cast<int64_t>(loader_.size()));
  EXPECT_EQ(s.flash.offset, s.loader.offset + s.loader.size);
  EXPECT_EQ(s.flash.size, static_cast<int64_t>(flash_.size()));
  EXPECT_EQ(s.loader.sha256, Digest(loader_));
  EXPECT_EQ(s.flash.sha256, Digest(flash_));
  // The eight letters of "trailing" lie beyond the sizes in the header; they are counted, but the
  // verdict stays sound.
  EXPECT_EQ(s.trailing, 8);
  // Every handle must be closed again once the summary is made.
  EXPECT_EQ(files_.open_files, 0);

  std::string text = FormatPackageSummary(s);
  EXPECT_THAT(text,
              HasSubstr("Description:    \"KAVRO vimbra 560 Voice V1.20,\" and 10 NUL bytes\n"));
  // The texts as the first screen shows them, the model's trailing blank included.
  EXPECT_THAT(text, HasSubstr("Model:          \"KAVRO vimbra 560 Voice \"\n"));
  EXPECT_THAT(text, HasSubstr("Version:        \"1.20\"\n"));
  EXPECT_THAT(text, HasSubstr("Flash loader:   " + std::to_string(loader_.size()) +
                              " bytes from offset 45696 to " +
                              std::to_string(45696 + loader_.size()) + "\n"));
  EXPECT_THAT(text,
              HasSubstr("  S-records:    " + std::to_string(s.flash.records) + " good records\n"));
  EXPECT_THAT(text, HasSubstr("  SHA-256:      " + Digest(flash_) + "\n"));
  EXPECT_THAT(text, HasSubstr("After them:     8 bytes that a run never reads\n"));
  EXPECT_THAT(text, HasSubstr("Verdict:        sound\n"));
  EXPECT_EQ(CarriedFirmwareLine(s), "Firmware carried: \"KAVRO vimbra 560 Voice V1.20,\" (" +
                                        std::to_string(loader_.size()) + " + " +
                                        std::to_string(flash_.size()) + " bytes)");
}

TEST_F(Summary, CountsTheRecordsOfEachImage) {
  PackageSummary s = Of(Packed(loader_, flash_));
  // One record a line.
  EXPECT_EQ(s.loader.records,
            static_cast<uint64_t>(std::count(loader_.begin(), loader_.end(), '\n')));
  EXPECT_EQ(s.flash.records, static_cast<uint64_t>(std::count(flash_.begin(), flash_.end(), '\n')));
}

// The text with the hex digit at |column| of line |line| (both from 1) changed.
std::string SpoilLine(std::string text, int line, size_t column) {
  // The line must exist: find() gives npos on a missing one, and npos + 1 wraps to 0, which would
  // spoil an early line instead. The column is not checked either.
  size_t at = 0;
  for (int l = 1; l < line; ++l) at = text.find('\n', at) + 1;
  char& c = text[at + column - 1];
  // The digit always changes. From column 5 on, past an S-record's type and count, one changed
  // digit shifts the byte sum by less than 256, so the checksum no longer fits and the record is
  // bad.
  c = c == '0' ? '1' : '0';
  return text;
}

TEST_F(Summary, FindsEachKindOfDamage) {
  const std::string good = Packed(loader_, flash_);
  std::string bad_marker = good;
  // The description fills bytes 0 to 38 of the header, so the marker is byte 39.
  bad_marker[kImageEnd + 39] = 2;
  const struct {
    const char* name;
    std::string file;
    std::string told;
  } kCases[] = {
      {"wrong marker", bad_marker, "the marker after the description is 2, not 1"},
      {"cut header", good.substr(0, kImageEnd + 20),
       "the program file ends inside the package header, after 20 of its 48 bytes"},
      {"cut inside the loader", good.substr(0, kImageEnd + 48 + 10),
       "the flash loader, the program file ends after 10 of its"},
      {"cut inside the flash code", good.substr(0, good.size() - 5),
       "the flash code, the program file ends after " + std::to_string(flash_.size() - 5) +
           " of its " + std::to_string(flash_.size()) + " bytes"},
      {"bad record in the flash code", Packed(loader_, SpoilLine(flash_, 3, 9)),
       "the flash code, line 3, record 3, at byte "},
      {"bad record in the loader", Packed(SpoilLine(loader_, 2, 5), flash_),
       "the flash loader, line 2, record 2, at byte "},
      {"no flash code", Packed(loader_, ""), "the flash code, line 1, at byte 0: no closing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PackageSummary s = Of(c.file);
    EXPECT_EQ(s.status, kPackageInfoDamaged);
    EXPECT_THAT(FormatPackageSummary(s), HasSubstr("Verdict:        damaged: "));
    EXPECT_THAT(FormatPackageSummary(s), HasSubstr(c.told));
    EXPECT_THAT(CarriedFirmwareLine(s), HasSubstr("damaged (see --package-info)"));
  }
}

TEST_F(Summary, TellsTheGoodRecordsBeforeTheFirstBadOne) {
  PackageSummary s = Of(Packed(loader_, SpoilLine(flash_, 5, 7)));
  EXPECT_EQ(s.flash.records, 4u);
  EXPECT_THAT(FormatPackageSummary(s),
              HasSubstr("  S-records:    4 good records, then line 5, record 5, at byte "));
  // The digest is still of the whole image as stored.
  EXPECT_EQ(s.flash.sha256, Digest(SpoilLine(flash_, 5, 7)));
  // With a blank line after the first record, the fifth record is on line 6.
  std::string spaced = flash_;
  spaced.insert(spaced.find('\n') + 1, "\r\n");
  EXPECT_THAT(FormatPackageSummary(Of(Packed(loader_, SpoilLine(spaced, 6, 7)))),
              HasSubstr("then line 6, record 5, at byte "));
}

TEST_F(Summary, ABareProgramCarriesNone) {
  PackageSummary s = Of(fw::DosProgram(80, 90));
  EXPECT_EQ(s.status, kIoNoPackage);
  EXPECT_THAT(FormatPackageSummary(s), HasSubstr("Verdict:        none: no firmware package"));
  EXPECT_EQ(CarriedFirmwareLine(s),
            "Firmware carried: none (a bare program; a run ends with status 100)");
}

TEST_F(Summary, WithoutTheImageCheckOnlyTheHeaderIsJudged) {
  // The same spoiled digit that makes a package damaged in the full check goes unnoticed here,
  // since the records are not read. The cut below leaves 60 - 48 = 12 bytes of the loader, which
  // the size in the header already contradicts.
  PackageSummary s = Of(Packed(loader_, SpoilLine(flash_, 3, 9)), false);
  EXPECT_EQ(s.status, kPackageInfoSound);
  EXPECT_THAT(FormatPackageSummary(s), HasSubstr("sound header (the images were not checked)"));
  EXPECT_THAT(FormatPackageSummary(s), Not(HasSubstr("SHA-256")));
  // A cut is still found from the sizes alone.
  EXPECT_EQ(Of(Packed(loader_, flash_).substr(0, kImageEnd + 60), false).status,
            kPackageInfoDamaged);
}

TEST_F(Summary, AFileThatCannotBeReadGivesItsFailureNumber) {
  files_.faults[kPath].open_error = EACCES;
  PackageSummary s = Of(Packed(loader_, flash_));
  EXPECT_EQ(s.status, 101);
  EXPECT_EQ(s.failure, "open(program): Permission denied");
  // The open fault has to go first: a file that cannot be opened is never read, and the read fault
  // would not be reached.
  files_.faults[kPath] = {};
  files_.faults[kPath].read_error = EIO;
  EXPECT_EQ(Of(Packed(loader_, flash_)).status, 102);
}

TEST_F(Summary, ControlCharactersFromThePackageStayVisible) {
  std::string file = Packed(loader_, flash_);
  // Byte 2 of the description is the V of KAVRO. Escape, 0x1b, is shown in caret notation as ^[
  // because 0x1b + 0x40 is the code of the bracket.
  file[kImageEnd + 2] = '\x1b';
  std::string text = FormatPackageSummary(Of(file));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\"KA^[RO vimbra"));
}

// The hint of a bare program names the file to pack onto: the program itself
// when it is statically linked, otherwise the static carrier, which runs
// wherever the packed file goes.
TEST(AddFirmwareHint, NamesTheStaticCarrierForADynamicallyLinkedProgram) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart, and remove_all clears what an earlier
  // process with the same id may have left.
  const fs::path build = fs::path(testing::TempDir()) / ("kavro-hint-" + std::to_string(getpid()));
  fs::remove_all(build);
  fs::create_directories(build / "carrier");
  std::ofstream(build / "carrier" / "kavro-upgrade") << "static";
  fs::create_directories(build / "installed");
  // Neither program path is ever created; only the carrier beside the first one exists. Whether
  // the program is dynamic is passed in, so no program file has to be inspected.
  const std::string built = (build / "kavro-upgrade").string();
  const std::string installed = (build / "installed" / "kavro-upgrade").string();
  const struct {
    const char* name;
    std::string path;
    bool dynamic;
    // The carrier in the folder next to the program wins where there is one. The installed folder
    // has none, and a bare name gives no folder to look in, so both fall back to
    // kInstalledCarrier.
    std::string base;
    const char* note;
  } kCases[] = {
      {"the static carrier itself", built, false, built, "(man kavro-pack)"},
      {"a build's dynamic program", built, true, (build / "carrier" / "kavro-upgrade").string(),
       "(the static carrier; man kavro-pack)"},
      {"an installed dynamic program", installed, true, kInstalledCarrier,
       "(the static carrier, package kavro-upgrade-maker; man kavro-pack)"},
      {"a dynamic program by a bare name", "kavro-upgrade", true, kInstalledCarrier,
       "(the static carrier, package kavro-upgrade-maker; man kavro-pack)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddFirmwareHint(c.path, c.dynamic),
              "this program file carries no firmware; kavro-pack appends it: kavro-pack "
              "--description TEXT --loader FILE --flash FILE --output NEW-FILE " +
                  c.base + " " + c.note);
  }
  fs::remove_all(build);
}

}  // namespace
}  // namespace kavro
