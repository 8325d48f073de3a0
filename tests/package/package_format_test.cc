/*
 * Pins down the byte layout of an upgrade package and the search for where a program image ends
 * inside a file. The size, header and description checks work on small literal inputs, and encoded
 * values are decoded again where both directions exist. For the image end, ElfWriter builds ELF
 * files in memory in 32-bit and 64-bit form and both byte orders, ImageEndOf puts them in a fake
 * file system, and FindImageEnd returns an offset or a failure. Files without a valid ELF
 * identification are read by their DOS header instead.
 */
#include "package/package_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fakes/fake_files.h"
#include "status/status.h"

namespace kavro {
namespace {

TEST(SplitSize, HighWordCountsBlocksOf16384) {
  // Both words are big-endian, and the high one counts 16384-byte blocks. For 00 17 36 D6 that is
  // 23 * 16384 + 14038 = 390870; read as one 32-bit number it would be 1521366.
  const struct {
    std::array<uint8_t, 4> bytes;
    int32_t size;
  } kCases[] = {
      {{0x00, 0x00, 0x24, 0x80}, 9344},  {{0x00, 0x17, 0x36, 0xD6}, 390870},  // never 1521366
      {{0x00, 0x01, 0x00, 0x00}, 16384}, {{0x00, 0x04, 0x00, 0x00}, 65536},
      {{0x00, 0x00, 0x00, 0x00}, 0},     {{0x7F, 0xFF, 0x3F, 0xFF}, 536870911},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(DecodeSplitSize(c.bytes.data()), c.size);
    EXPECT_EQ(EncodeSplitSize(c.size), c.bytes);
  }
  // A packer never writes these; they still decode without overflow.
  const uint8_t wild[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The result, 1073790975, still fits in int32_t. It does not encode back to the same bytes,
  // since an encoded low word stays below 16384.
  EXPECT_EQ(DecodeSplitSize(wild), 65535 * 16384 + 65535);
  EXPECT_EQ(EncodeSplitSize(-1), std::nullopt);
  EXPECT_EQ(EncodeSplitSize(kMaxSplitSize + 1), std::nullopt);
}

TEST(PackageHeader, BuildsAndParsesTheFortyEightBytes) {
  auto bytes = BuildPackageHeader("KAVRO vimbra 560 Voice V1.20,", 9344, 390870);
  ASSERT_TRUE(bytes);
  // The marker byte, then the loader size and the flash size, four bytes each: 39 + 1 + 4 + 4 =
  // 48.
  const uint8_t tail[9] = {0x01, 0x00, 0x00, 0x24, 0x80, 0x00, 0x17, 0x36, 0xD6};
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin() + 39, bytes->end()),
            std::vector<uint8_t>(tail, tail + 9));
  PackageHeader header = ParsePackageHeader(bytes->data());
  // The parser keeps the padding: 29 characters and 10 NULs make up the 39-byte field. Code that
  // compares descriptions has to allow for that.
  EXPECT_EQ(header.description, "KAVRO vimbra 560 Voice V1.20," + std::string(10, '\0'));
  EXPECT_EQ(header.marker, 1);
  EXPECT_EQ(header.loader_size, 9344);
  EXPECT_EQ(header.flash_size, 390870);

  // A description may fill the field with no NUL after it, so the field's length and not a
  // terminator marks its end. One more character is refused, not cut off.
  auto full = BuildPackageHeader(std::string(39, 'A'), 1, 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(ParsePackageHeader(full->data()).description, std::string(39, 'A'));
  EXPECT_EQ((*full)[39], 1);
  EXPECT_FALSE(BuildPackageHeader(std::string(40, 'A'), 1, 2));
}

TEST(DosImageEnd, FollowsTheLastPageRule) {
  // The first argument is the bytes used in the last page, the second the number of 512-byte
  // pages: 89 * 512 + 80 = 45648. A first argument of 0 means that the last page is full. The
  // result is not clamped, so zero pages can give a negative end.
  EXPECT_EQ(DosImageEnd(80, 90), 45648);
  EXPECT_EQ(DosImageEnd(0, 90), 46080);
  EXPECT_EQ(DosImageEnd(511, 1), 511);
  EXPECT_EQ(DosImageEnd(1, 0), -511);
  EXPECT_EQ(DosImageEnd(0xFFFF, 0xFFFF), 65534LL * 512 + 65535);
}

TEST(Description, HasThePackageFormOrNot) {
  // The good texts have a model part, a space, "V", one digit, a point, at least one more digit
  // and a comma; what follows the comma is ignored. An earlier point, as in "v.2", or an earlier
  // comma makes the text fail.
  const struct {
    const char* text;
    bool good;
  } kCases[] = {
      {"KAVRO vimbra 560 Voice V1.20,", true},
      {"KAVRO vimbra 336 Voice V2.1,", true},
      {"M V1.0,", true},
      {"KAVRO vimbra 560 Voice V1.20, then anything", true},
      {"KAVRO vimbra 560 Voice V1.20", false},
      {"KAVRO vimbra 560 Voice V.20,", false},
      {"KAVRO, vimbra 560 Voice V1.20", false},
      {"no version here,", false},
      {".1,", false},
      // Texts that the cut would take apart wrongly.
      {"KAVRO vimbra 560 Voice 1.20,", false},
      {"KAVRO vimbra 560 Voice V12.0,", false},
      {"KAVRO vimbra 560 Voice V1.,", false},
      {"KAVRO vimbra 560 VoiceV1.20,", false},
      {"KAVRO vimbra 560 Voice V1.2a,", false},
      {" V1.20,", false},
      {"   V1.20,", false},
      {"KAVRO v.2 Voice V1.20,", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DescriptionHasPackageForm(c.text), c.good);
  }
}

// An ELF file laid out by hand: the header, the program header table at
// |phoff| and the section header table at |shoff|, in either class and byte
// order.
struct ElfPart {
  uint64_t offset;
  uint64_t size;
  uint32_t type = 1;
  // Written for sections only; program headers have no such field.
  uint32_t info = 0;
};

class ElfWriter {
 public:
  ElfWriter(bool wide, bool big_endian) : wide_(wide), big_(big_endian) {}

  // phnum, shnum and phentsize override the header fields without changing the tables; -1 writes
  // the real value. This lets a header claim entries that are not there.
  std::string Build(uint64_t phoff, const std::vector<ElfPart>& segments, uint64_t shoff,
                    const std::vector<ElfPart>& sections, size_t length, int phnum = -1,
                    int shnum = -1, int phentsize = -1) {
    const size_t header_size = wide_ ? 64 : 52;
    // At least a whole header, so the writes below stay inside the buffer; the resize at the end
    // then cuts it to a shorter length if asked.
    bytes_.assign(std::max(length, header_size), '\0');
    const char ident[] = {
        0x7F, 'E', 'L', 'F', static_cast<char>(wide_ ? 2 : 1), static_cast<char>(big_ ? 2 : 1), 1};
    bytes_.replace(0, sizeof ident, ident, sizeof ident);
    const size_t w = wide_ ? 8 : 4;
    const size_t ph_size = wide_ ? 56 : 32, sh_size = wide_ ? 64 : 40;
    // After the 24 fixed bytes comes the entry address, 8 or 4 bytes wide, so e_phoff is at 32 or
    // 28. The fields that follow are placed relative to it.
    const size_t base = wide_ ? 24 + 8 : 24 + 4;  // e_phoff
    Put(base, phoff, w);
    Put(base + w, shoff, w);
    Put(base + 2 * w + 4, wide_ ? 64 : 52, 2);
    Put(base + 2 * w + 6, phentsize >= 0 ? phentsize : ph_size, 2);
    Put(base + 2 * w + 8, phnum >= 0 ? phnum : segments.size(), 2);
    Put(base + 2 * w + 10, sh_size, 2);
    Put(base + 2 * w + 12, shnum >= 0 ? shnum : sections.size(), 2);
    // Tests the table offset before subtracting, so an offset close to 2^64 cannot wrap around.
    // Entries that would not fit are left out while the header still points to them.
    auto fits = [&](uint64_t table, size_t i, size_t entry) {
      return table < length && (length - table) / entry > i;
    };
    for (size_t i = 0; i < segments.size() && fits(phoff, i, ph_size); ++i) {
      size_t at = phoff + i * ph_size;
      Put(at, segments[i].type, 4);
      // The 64-bit program header has its flags at offset 4, which moves the file offset to 8.
      Put(at + (wide_ ? 8 : 4), segments[i].offset, w);
      Put(at + (wide_ ? 32 : 16), segments[i].size, w);
    }
    for (size_t i = 0; i < sections.size() && fits(shoff, i, sh_size); ++i) {
      size_t at = shoff + i * sh_size;
      Put(at + 4, sections[i].type, 4);
      Put(at + (wide_ ? 24 : 16), sections[i].offset, w);
      Put(at + (wide_ ? 32 : 20), sections[i].size, w);
      Put(at + (wide_ ? 44 : 28), sections[i].info, 4);
    }
    bytes_.resize(length);
    return bytes_;
  }

 private:
  // Writes the low width bytes of value, so a 64-bit maximum becomes 0xFFFFFFFF in a 32-bit field.
  // For big-endian the places are mirrored: 0x0102 in two bytes is stored as 01 02. There is no
  // bounds check; the caller makes sure that the bytes exist.
  void Put(size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      size_t place = big_ ? at + width - 1 - i : at + i;
      bytes_[place] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }

  bool wide_, big_;
  std::string bytes_;
};

ImageEndResult ImageEndOf(const std::string& contents) {
  FakeFileSystem files;
  files.files["program"] = contents;
  OpenedFile opened = files.OpenRead("program");
  return FindImageEnd(**opened, "program");
}

TEST(FindImageEnd, TakesTheFarthestPartOfAnElfFile) {
  // The ELF section type for data that takes no space in the file, so its size must not move the
  // image end.
  constexpr uint32_t kNoBits = 8;
  constexpr uint64_t kFar = std::numeric_limits<uint64_t>::max();
  for (bool wide : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "64" : "32") +
                   (big ? "-bit big-endian" : "-bit little-endian"));
      ElfWriter elf(wide, big);
      const uint64_t sh = wide ? 64 : 40;
      // Some ends come from the table itself: three 4-byte entries at 0x40 end at 0x4C. A section
      // count of 0 in the header means that section 0's size holds the count. An end too large for
      // int64_t becomes its maximum in the 64-bit form, while the 32-bit form gives 0xFFFFFFFB +
      // 0x100.
      const struct {
        const char* name;
        std::string file;
        int64_t image_end;
        const Status* failure;
      } kCases[] = {
          {"section header table last, as linkers write it",
           elf.Build(0x40, {{0, 0x300}, {0x300, 0x200}}, 0x600,
                     {{0, 0, 0}, {0x100, 0x400}, {0x500, 0x100}, {0x600, 0x10000, kNoBits}},
                     0x600 + 4 * sh),
           static_cast<int64_t>(0x600 + 4 * sh), 0},
          {"a section past the table",
           elf.Build(0x40, {{0, 0x300}}, 0x300, {{0, 0, 0}, {0x800, 0x80}}, 0x880), 0x880, 0},
          {"a segment past everything",
           elf.Build(0x40, {{0, 0x300}, {0x200, 0x900}}, 0x300, {{0, 0, 0}}, 0xB00), 0xB00, 0},
          {"program headers only", elf.Build(0x40, {{0, 0x180}}, 0, {}, 0x200), 0x180, 0},
          {"more sections than the header counts",
           elf.Build(0x40, {{0, 0x100}}, 0x100, {{0, 3, 0}, {0x200, 0x50}, {0x400, 0x10}}, 0x410,
                     -1, 0),
           0x410, 0},
          {"entries too small to read count as their table only",
           elf.Build(0x40, {{0, 0x5000}}, 0, {}, 0x100, 3, -1, 4), 0x4C, 0},
          {"a section that runs beyond every offset",
           elf.Build(0x40, {{0, 0x100}}, 0x100, {{0, 0, 0}, {kFar - 4, 0x100}}, 0x100 + 2 * sh),
           wide ? std::numeric_limits<int64_t>::max() : int64_t{0xFFFFFFFB} + 0x100, 0},
          {"section header table beyond the end",
           elf.Build(0x40, {{0, 0x100}}, kFar - 16, {{0, 0, 0}}, 0x100), 0, &kIoReadPastEnd},
          {"program header table beyond the end",
           elf.Build(0x40, {{0, 0x100}}, 0, {}, 0x100, 65534), 0, &kIoReadPastEnd},
          {"section count in section 0 beyond the end",
           elf.Build(0x40, {{0, 0x100}}, 0x100, {{0, kFar, 0}}, 0x100 + sh, -1, 0), 0,
           &kIoReadPastEnd},
          {"cut inside the ELF header", elf.Build(0, {}, 0, {}, 0x20), 0, &kIoReadPastEnd},
      };
      for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ImageEndResult got = ImageEndOf(c.file);
        // Compares addresses, so the failure has to carry the very Status object named in the
        // table; a null pointer stands for success.
        EXPECT_EQ(got.failure ? got.failure->status : nullptr, c.failure)
            << (got.failure ? got.failure->What() : "");
        if (c.failure == nullptr) {
          EXPECT_EQ(got.image_end, c.image_end);
        } else if (got.failure) {
          EXPECT_EQ(got.failure->subject, "program");
          EXPECT_EQ(got.failure->call, "read");
        }
      }
    }
  }
}

TEST(FindImageEnd, ReadsOtherFilesByTheirDosHeader) {
  std::string dos = "MZ";
  // The explicit length keeps the NUL bytes. These are 80 and 90 as little-endian words, the first
  // pair from the DosImageEnd test.
  dos += std::string("\x50\x00\x5A\x00", 4);
  EXPECT_EQ(ImageEndOf(dos).image_end, 45648);
  // The signature is not looked at, and a broken ELF identification is no ELF.
  EXPECT_EQ(ImageEndOf(std::string("\x00\x00\x00\x00\x03\x00", 6)).image_end, 1536);
  // Class 3 is neither 32-bit nor 64-bit, so "LF" and the next two bytes are read as DOS words.
  // The literal is split because \x7FE would be taken as one hex escape.
  EXPECT_EQ(ImageEndOf(std::string("\x7F"
                                   "ELF\x03\x01\x00\x00",
                                   8))
                .image_end,
            DosImageEnd(0x464C, 0x0103));
  // The conversion to a string stops at the NUL, leaving three bytes, which is too short for the
  // two words that the DOS header needs.
  const ImageEndResult cut = ImageEndOf("MZ\x50\x00");
  ASSERT_TRUE(cut.failure);
  EXPECT_EQ(cut.failure->status, &kIoReadPastEnd);
}

}  // namespace
}  // namespace kavro
