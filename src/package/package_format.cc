// The one description of the package layout, shared by the reader and the
// packer.
#include "package/package_format.h"

#include <cstring>
#include <limits>

#include "status/status.h"

namespace kavro {

namespace {

// Measures where an executable image ends, from its ELF tables or its DOS header words, and
// converts the 48-byte package header behind it between bytes and fields. FindImageEnd picks the
// format and drives a HeaderReader, which keeps the file size and writes a failure straight into
// the caller's result, so the steps in between hand up only a bool. File offsets and counts are
// handled as unsigned 64-bit values and checked against that size before a read. ReadUpTo sits
// beneath the reads and joins short ones.
constexpr int64_t kSplitBlock = 16384;

// Ends and sizes from a file are 64-bit unsigned values that may be anything;
// every sum saturates instead of wrapping.
constexpr uint64_t kFar = std::numeric_limits<uint64_t>::max();

// The comparison itself cannot wrap. An offset of 2^64 - 1 plus a size of 10 gives kFar, which
// compares as past the end of the file, where plain addition would give 9 and pass.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kFar - b ? kFar : a + b; }

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kFar : product;
}

std::string Reason(int error) { return std::strerror(error); }

// Reads the executable header words and the ELF tables at their offsets,
// never past the end of the file.
class HeaderReader {
 public:
  HeaderReader(File& file, const std::string& path, ImageEndResult& result)
      : file_(file), path_(path), result_(result) {}

  // Must succeed before the first ReadAt: size_ starts at 0 and each bounds test uses it, so
  // without this step a read of even one byte is refused.
  bool MeasureFile() {
    Result<int64_t> size = file_.Size();
    if (!size) return Fail(kIoSeekFailed, "fstat", Reason(size.failure().error));
    size_ = static_cast<uint64_t>(*size);
    return true;
  }

  uint64_t size() const { return size_; }

  // Reads |count| bytes at |offset|; |part| names what they belong to when
  // the file ends first.
  bool ReadAt(uint64_t offset, void* buffer, size_t count, const char* part) {
    // Tested in two halves because offset + count could wrap. In a 100-byte file, 20 bytes at
    // offset 90 fail since 20 > 10; the first half keeps the subtraction from going below 0. An
    // offset that passes also fits the signed type that Seek takes.
    if (offset > size_ || count > size_ - offset) return EndsInside(part);
    Result<int64_t> at = file_.Seek(static_cast<int64_t>(offset));
    if (!at) return Fail(kIoSeekFailed, "lseek", Reason(at.failure().error));
    Result<int64_t> got = ReadUpTo(file_, buffer, count);
    if (!got) return Fail(kIoReadFailed, "read", Reason(got.failure().error));
    // The range was inside the file when it was measured, so a short count here means that the
    // file has become shorter since.
    if (static_cast<size_t>(*got) != count) {
      return Fail(kIoReadPastEnd, "read", std::string("the program file ends inside its ") + part);
    }
    return true;
  }

  bool EndsInside(const char* part) {
    return Fail(kIoReadPastEnd, "read",
                std::string("the program file ends inside its ") + part + " (it is " +
                    std::to_string(size_) + " bytes long)");
  }

  // Keeps the address of |status|, which must therefore outlive the result. The false it returns
  // lets a caller record the failure and leave in one statement.
  bool Fail(const Status& status, const char* call, std::string reason) {
    result_.failure = IoFailure{&status, call, path_, std::move(reason)};
    return false;
  }

 private:
  File& file_;
  const std::string& path_;
  ImageEndResult& result_;
  uint64_t size_ = 0;
};

// Field access in the file's own byte order.
struct Fields {
  const uint8_t* bytes;
  bool big_endian;

  // Takes the most significant byte first in either order: four bytes at offset 28 are read as 28,
  // 29, 30, 31 when big-endian and as 31, 30, 29, 28 otherwise. There is no bounds check, so the
  // caller must have read the whole field.
  uint64_t Get(size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t at = big_endian ? offset + i : offset + width - 1 - i;
      value = (value << 8) | bytes[at];
    }
    return value;
  }
};

// Where each field lies in the two ELF classes.
struct ElfLayout {
  size_t header_size;
  size_t word;  // width of offsets and sizes
  // Positions in the ELF header. phoff and shoff are |word| bytes wide, the other five fields two
  // bytes.
  size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  // ph_size and sh_size are the bytes read of one table entry; the other ph_ and sh_ members are
  // positions inside that entry.
  size_t ph_size, ph_offset, ph_filesz;
  size_t sh_size, sh_type, sh_offset, sh_filesize, sh_info;
  size_t ph_flags;
};

// The values are matched to the members by position, so a new member needs its value at the same
// place in both tables. ph_flags comes last, though it lies at 24 in a 32-bit entry and at 4 in a
// 64-bit one.
constexpr ElfLayout kElf32 = {52, 4, 28, 32, 40, 42, 44, 46, 48, 32, 4, 16, 40, 4, 16, 20, 28, 24};
constexpr ElfLayout kElf64 = {64, 8, 32, 40, 52, 54, 56, 58, 60, 56, 8, 32, 64, 4, 24, 32, 44, 4};

constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentInterpreter = 3;  // PT_INTERP
constexpr uint32_t kSegmentExecutes = 1;     // PF_X

constexpr uint32_t kSectionNoBits = 8;            // occupies no room in the file
constexpr uint64_t kManyProgramHeaders = 0xFFFF;  // the real count is in section 0

// Raises |end| to the furthest byte that a header, table, segment or section claims. On false the
// reader has already stored the failure, and |end| and the elf_ flags may be half done. |header|
// must hold layout.header_size bytes.
bool ElfImageEnd(HeaderReader& reader, const ElfLayout& layout, bool big_endian,
                 const uint8_t* header, uint64_t& end, ImageEndResult& result) {
  Fields h{header, big_endian};
  uint64_t phoff = h.Get(layout.phoff, layout.word);
  uint64_t shoff = h.Get(layout.shoff, layout.word);
  uint64_t phentsize = h.Get(layout.phentsize, 2);
  uint64_t phnum = h.Get(layout.phnum, 2);
  uint64_t shentsize = h.Get(layout.shentsize, 2);
  uint64_t shnum = h.Get(layout.shnum, 2);

  // The fixed size is the floor for a header that states a smaller length for itself.
  end = std::max<uint64_t>(layout.header_size, h.Get(layout.ehsize, 2));

  // Room for the largest entry read, a 64-bit section header of 64 bytes; a 64-bit program header
  // takes 56.
  uint8_t entry[64];
  // Section 0 holds the true counts when there are too many for the header.
  if (shoff != 0 && (shnum == 0 || phnum == kManyProgramHeaders) && shentsize >= layout.sh_size) {
    if (!reader.ReadAt(shoff, entry, layout.sh_size, "ELF section header table")) return false;
    Fields s{entry, big_endian};
    if (shnum == 0) shnum = s.Get(layout.sh_filesize, layout.word);
    if (phnum == kManyProgramHeaders) phnum = s.Get(layout.sh_info, 4);
  }
  // An offset of 0 means that there is no section table, whatever the count says; otherwise a
  // table would be measured from the start of the file.
  if (shoff == 0) shnum = 0;

  if (phnum > 0) {
    uint64_t table_end = SaturatingAdd(phoff, SaturatingMul(phnum, phentsize));
    end = std::max(end, table_end);
    // The table must lie inside the file before its entries are read, which
    // also bounds the loop by the file's length.
    if (table_end > reader.size()) {
      return reader.EndsInside("ELF program header table");
    }
    // Smaller entries could not hold the fields, so they are left unread. At or above this size
    // the file length limits the passes: with 56-byte entries, a 5600-byte file allows at most
    // 100. The entry offsets cannot wrap either, as the table's end was found to be inside the
    // file.
    if (phentsize >= layout.ph_size) {
      for (uint64_t i = 0; i < phnum; ++i) {
        if (!reader.ReadAt(phoff + i * phentsize, entry, layout.ph_size,
                           "ELF program header table")) {
          return false;
        }
        Fields p{entry, big_endian};
        const uint64_t filesz = p.Get(layout.ph_filesz, layout.word);
        // A segment may claim bytes past the end of the file; that raises |end| and is no failure
        // here, unlike a table that runs past the end.
        end = std::max(end, SaturatingAdd(p.Get(layout.ph_offset, layout.word), filesz));
        if (p.Get(0, 4) == kSegmentInterpreter) result.elf_interpreter = true;
        if (p.Get(0, 4) == kSegmentLoad) {
          result.elf_loads = true;
          if ((p.Get(layout.ph_flags, 4) & kSegmentExecutes) != 0 && filesz > 0) {
            result.elf_code_in_file = true;
          }
        }
      }
    }
  }

  if (shnum > 0) {
    uint64_t table_end = SaturatingAdd(shoff, SaturatingMul(shnum, shentsize));
    end = std::max(end, table_end);
    if (table_end > reader.size()) {
      return reader.EndsInside("ELF section header table");
    }
    if (shentsize >= layout.sh_size) {
      for (uint64_t i = 0; i < shnum; ++i) {
        if (!reader.ReadAt(shoff + i * shentsize, entry, layout.sh_size,
                           "ELF section header table")) {
          return false;
        }
        Fields s{entry, big_endian};
        // The size of such a section counts memory only; adding it would push the end past the
        // real contents.
        if (s.Get(layout.sh_type, 4) == kSectionNoBits) continue;
        end = std::max(end, SaturatingAdd(s.Get(layout.sh_offset, layout.word),
                                          s.Get(layout.sh_filesize, layout.word)));
      }
    }
  }
  return true;
}

}  // namespace

// Bytes 00 02 00 05 give 2 * 16384 + 5 = 32773. The largest input, four FF bytes, gives
// 1073790975, so the int32_t neither overflows nor goes negative.
int32_t DecodeSplitSize(const uint8_t bytes[4]) {
  int32_t high = bytes[0] * 256 + bytes[1];
  int32_t low = bytes[2] * 256 + bytes[3];
  return high * static_cast<int32_t>(kSplitBlock) + low;
}

// A size of 40000 splits into 2 blocks and 7232 bytes, stored as 00 02 1C 40.
std::optional<std::array<uint8_t, 4>> EncodeSplitSize(int64_t size) {
  if (size < 0 || size > kMaxSplitSize) return std::nullopt;
  int64_t high = size / kSplitBlock;
  int64_t low = size % kSplitBlock;
  return std::array<uint8_t, 4>{static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high & 0xFF),
                                static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low & 0xFF)};
}

std::optional<std::array<uint8_t, kPackageHeaderLength>> BuildPackageHeader(
    std::string_view description, int64_t loader_size, int64_t flash_size) {
  if (description.size() > static_cast<size_t>(kDescriptionLength)) return std::nullopt;
  auto loader = EncodeSplitSize(loader_size);
  auto flash = EncodeSplitSize(flash_size);
  if (!loader || !flash) return std::nullopt;
  // The zero fill supplies the NUL padding, as only the description's own bytes are copied over
  // it. A description of 39 bytes leaves no NUL before the marker.
  std::array<uint8_t, kPackageHeaderLength> header{};
  std::memcpy(header.data(), description.data(), description.size());
  header[kDescriptionLength] = kPackageMarker;
  std::memcpy(header.data() + 40, loader->data(), 4);
  std::memcpy(header.data() + 44, flash->data(), 4);
  return header;
}

// Judges nothing: a wrong marker or an odd size comes back as stored for the caller to test.
// |bytes| must hold all 48 bytes.
PackageHeader ParsePackageHeader(const uint8_t bytes[kPackageHeaderLength]) {
  PackageHeader header;
  header.description.assign(reinterpret_cast<const char*>(bytes), kDescriptionLength);
  header.marker = bytes[kDescriptionLength];
  header.loader_size = DecodeSplitSize(bytes + 40);
  header.flash_size = DecodeSplitSize(bytes + 44);
  return header;
}

// With pc 3 and blp 100 this is 1536 - 412 = 1124, two full pages and 100 bytes. With blp 0 the
// last page is full, and the 512 taken off is added back to give 1536.
int64_t DosImageEnd(uint16_t blp, uint16_t pc) {
  int64_t end = int64_t{pc} * 512 - (512 - int64_t{blp});
  if (blp == 0) end += 512;
  return end;
}

// The caller must look at |failure| first: image_end is still 0 when the end was not found.
ImageEndResult FindImageEnd(File& file, const std::string& path) {
  ImageEndResult result;
  HeaderReader reader(file, path, result);
  if (!reader.MeasureFile()) return result;

  uint8_t header[64] = {};
  // A file under 64 bytes is no failure yet; |head| tells how many header bytes are real, and each
  // format tests it for its own needs.
  const uint64_t head = std::min<uint64_t>(reader.size(), sizeof header);
  if (!reader.ReadAt(0, header, head, "executable header")) return result;

  const bool elf = head >= 6 && header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' &&
                   header[3] == 'F' && (header[4] == 1 || header[4] == 2) &&
                   (header[5] == 1 || header[5] == 2);
  if (elf) {
    const ElfLayout& layout = header[4] == 1 ? kElf32 : kElf64;
    if (head < layout.header_size) {
      reader.EndsInside("ELF header");
      return result;
    }
    uint64_t end = 0;
    if (!ElfImageEnd(reader, layout, header[5] == 2, header, end, result)) return result;
    // Without the limit a saturated end would turn into -1 in the signed result.
    result.image_end = static_cast<int64_t>(
        std::min<uint64_t>(end, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    return result;
  }

  if (head < 6) {
    reader.EndsInside("executable header");
    return result;
  }
  uint16_t blp = static_cast<uint16_t>(header[2] | header[3] << 8);
  uint16_t pc = static_cast<uint16_t>(header[4] | header[5] << 8);
  result.image_end = DosImageEnd(blp, pc);
  return result;
}

bool DescriptionHasPackageForm(std::string_view description) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The cut takes the model as everything up to three characters before the
  // first "." and the version from the digit before it to the first ",".
  const size_t point = description.find('.');
  // At least four characters before the point leave one for the model once " V" and the digit are
  // taken off, and keep the indexes below from wrapping.
  if (point == std::string_view::npos || point < 4) return false;
  if (!digit(description[point - 1]) || description[point - 2] != 'V' ||
      description[point - 3] != ' ') {
    return false;
  }
  const std::string_view model = description.substr(0, point - 3);
  if (model.find_first_not_of(' ') == std::string_view::npos) return false;
  const size_t comma = description.find(',');
  // Refuses both a comma ahead of the point and one directly behind it. In "Modem V1.23,x" the
  // point is at 8 and the comma at 11, so the digits at 9 and 10 are tested.
  if (comma == std::string_view::npos || comma < point + 2) return false;
  for (size_t i = point + 1; i < comma; ++i) {
    if (!digit(description[i])) return false;
  }
  return true;
}

Result<int64_t> ReadUpTo(File& file, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    Result<int64_t> got = file.Read(static_cast<char*>(buffer) + done, size - done);
    if (!got) {
      Failure failure = got.failure();
      // Replaces the count of the failed call with the total of the reads before it, which is what
      // the caller has in its buffer.
      failure.done = static_cast<int64_t>(done);
      return failure;
    }
    // A read of 0 bytes marks the end of the file, so a result below |size| is a success that the
    // caller must compare for itself.
    if (*got == 0) break;
    done += static_cast<size_t>(*got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace kavro
