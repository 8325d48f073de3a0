// The package target's body: a program file read as the run reads it, its
// image end, its header and both images, each held against the file's own
// bytes.
#include <limits>
#include <optional>
#include <string_view>

#include "body_support.h"
#include "fakes/fake_platform.h"
#include "kavro-firmware-gen/firmware_gen.h"
#include "package/package_format.h"
#include "package/srecord_check.h"
#include "status/status.h"
#include "unpack/extract_images.h"
#include "unpack/read_package_header.h"

namespace kavro::fuzzing {

namespace {

namespace fw = firmware;

// A file whose every read and seek is held against the file's length: the
// image end may never ask for a byte that is not there.
class WatchedFile : public File {
 public:
  // The length is handed in, not asked of the wrapped file, so the checks rest on the input's own
  // size. The wrapped file is held by reference and must outlive this object.
  WatchedFile(File& file, int64_t length) : file_(file), length_(length) {}

  Result<int64_t> Read(void* buffer, size_t size) override {
    // Judged before the read and by the size asked for, since a short read would hide an overlong
    // request. With 10 bytes in the file and the position at 8, asking for 4 gives 12 > 10 and is
    // noted; asking for 2 is not. The read still goes through.
    if (position_ + static_cast<int64_t>(size) > length_) {
      Note("asked for " + std::to_string(size) + " bytes at " + std::to_string(position_) +
           " of a file of " + std::to_string(length_));
    }
    Result<int64_t> got = file_.Read(buffer, size);
    // Moves by the bytes that came back, not by the size asked for; a failed read leaves the
    // tracked position where it was.
    if (got) position_ += *got;
    return got;
  }
  Result<void> Write(const void* data, size_t size) override {
    Note("wrote to the program file");
    return file_.Write(data, size);
  }
  Result<int64_t> Seek(int64_t offset) override {
    // An offset equal to the length is allowed: standing at the end asks for no byte, and a later
    // read of one byte or more from there is caught in Read.
    if (offset < 0 || offset > length_) {
      Note("seeked to " + std::to_string(offset) + " in a file of " + std::to_string(length_));
    }
    Result<int64_t> at = file_.Seek(offset);
    if (at) position_ = offset;
    return at;
  }
  Result<int64_t> Position() override { return file_.Position(); }
  Result<int64_t> Size() override { return file_.Size(); }
  Result<void> Close() override { return file_.Close(); }

  const std::string& violation() const { return violation_; }

 private:
  void Note(const std::string& what) {
    // Keeps the first note, so the report names the step that went wrong first and not what
    // followed from it.
    if (violation_.empty()) violation_ = "the image end " + what;
  }
  File& file_;
  int64_t length_;
  int64_t position_ = 0;
  std::string violation_;
};

bool LooksElf(std::string_view file) {
  // The size test comes first because bytes 4 and 5 are indexed after it. Those bytes are the ELF
  // class (1 for 32-bit, 2 for 64-bit) and byte order (1 little, 2 big); any other value makes the
  // file count as not ELF here.
  return file.size() >= 6 && file.substr(0, 4) == "\177ELF" && (file[4] == 1 || file[4] == 2) &&
         (file[5] == 1 || file[5] == 2);
}

// Reads two big-endian 16-bit halves, the first counting units of 16384: bytes 00 01 00 10 give 1
// * 16384 + 16 = 16400. The largest result is 1073790975, which fits 32 bits. The caller must make
// sure that all four bytes are in the file.
int64_t SplitSizeAt(std::string_view file, size_t at) {
  // The cast to uint8_t keeps bytes from 0x80 up from turning negative where char is signed.
  auto byte = [&](size_t i) { return int64_t{static_cast<uint8_t>(file[at + i])}; };
  return (byte(0) * 256 + byte(1)) * 16384 + byte(2) * 256 + byte(3);
}

// The image end found directly on the bytes, with every read watched.
FuzzRun CheckImageEnd(FakePlatform& fake, const std::string& program, ImageEndResult& image) {
  const std::string& path = fake.upgrade.PackagePath;
  OpenedFile opened = fake.files.OpenRead(path);
  if (!opened) return Broke("the fake program file did not open");
  const int64_t length = static_cast<int64_t>(program.size());
  WatchedFile file(**opened, length);
  image = FindImageEnd(file, path);
  // Looked at before the result, so a stray read or seek is reported even when the search then
  // failed or gave the right end.
  if (!file.violation().empty()) return Broke(file.violation());

  // A failure is acceptable as long as it is an I/O failure with a reason. It stays in |image|,
  // where CheckHeader later expects the header read to end with the same number.
  if (image.failure) {
    if (!IsIoFailure(*image.failure->status)) {
      return Broke("the image end failed with " + std::to_string(*image.failure->status));
    }
    if (image.failure->reason.empty()) return Broke("the image end failed without saying why");
    return {};
  }
  if (LooksElf(program)) {
    // The ELF header is 52 bytes in the 32-bit class and 64 in the 64-bit one. For ELF this lower
    // bound is the whole check; the exact end is worked out again for DOS files alone.
    const int64_t header = program[4] == 1 ? 52 : 64;
    if (image.image_end < header) {
      return Broke("an ELF image ends at " + std::to_string(image.image_end) +
                   ", inside its own header");
    }
  } else {
    // The DOS fields reach up to byte 5, so a shorter file cannot have given an end, and indexing
    // it below would run past the string.
    if (program.size() < 6) {
      return Broke("a file of " + std::to_string(length) + " bytes has an image end");
    }
    const int64_t blp = static_cast<uint8_t>(program[2]) | static_cast<uint8_t>(program[3]) << 8;
    const int64_t pc = static_cast<uint8_t>(program[4]) | static_cast<uint8_t>(program[5]) << 8;
    // The page count includes the last page, which holds |blp| bytes, or all 512 when |blp| is 0.
    // One page with 32 bytes gives 0 * 512 + 32 = 32; one page with 0 gives 512. A page count of 0
    // with 5 bytes gives -507, so the end can be negative and CheckHeader has to test for that.
    const int64_t expected = blp == 0 ? pc * 512 : (pc - 1) * 512 + blp;
    if (image.image_end != expected) {
      return Broke("the DOS image end is " + std::to_string(image.image_end) + ", not " +
                   std::to_string(expected));
    }
  }
  return {};
}

// What the header read left behind, held against the file's own bytes.
std::string CheckHeader(const std::string& program, const ImageEndResult& image,
                        const std::optional<int>& status, const PackageInfo& info) {
  if (image.failure) {
    // An empty status differs from any number, so a header read that returned normally after a
    // failed image end is caught here too.
    if (status != image.failure->status->number) {
      return "the image end failed with " + std::to_string(*image.failure->status) +
             " but the header read ended with " + Ending(status);
    }
    return {};
  }
  const int64_t length = static_cast<int64_t>(program.size());
  const int64_t end = image.image_end;
  // The image end may lie anywhere, up to the largest 64-bit offset.
  const bool header_there = end >= 0 && end <= length - kPackageHeaderLength;
  if (!status) {
    // Must come before the comparisons below, which index the program at the image end without
    // further tests.
    if (!header_there) return "a header was read that the file does not hold whole";
    const size_t at = static_cast<size_t>(end);
    if (info.PackageDescription != program.substr(at, kDescriptionLength)) {
      return "the description is not the 39 bytes at the image end";
    }
    if (program[at + kDescriptionLength] != kPackageMarker) {
      return "a header without its marker was taken";
    }
    if (info.LoaderOffset != end + kPackageHeaderLength) {
      return "the loader offset is not the image end + 48";
    }
    // The header is the 39-byte description, the marker at 39, the loader size at 40 and the flash
    // code size at 44, 48 bytes in all.
    if (info.LoaderSize != SplitSizeAt(program, at + 40) ||
        info.FlashSize != SplitSizeAt(program, at + 44)) {
      return "the sizes are not those of the header";
    }
    // Widened before adding, so that the check's own sum cannot wrap in 32 bits.
    if (int64_t{info.LoaderEnd} != int64_t{info.LoaderOffset} + info.LoaderSize) {
      return "the loader end is not the loader offset + its size";
    }
    return {};
  }
  // This outcome has two good grounds: a wrong marker, or a loader whose end passes the largest
  // 32-bit offset.
  if (*status == kOutcomeFirmwareChecksum) {
    // The marker needs 40 bytes after the image end, not the whole header, so a file cut inside
    // the size fields may still be refused for its marker.
    const bool marker_there = end >= 0 && end < length - kDescriptionLength;
    if (!marker_there) return "outcome 1 for a file that ends before the marker";
    const size_t at = static_cast<size_t>(end);
    const bool bad_marker = program[at + kDescriptionLength] != kPackageMarker;
    // |header_there| is tested first because the loader size may be read only when the header is
    // whole.
    const bool too_far =
        header_there && end + kPackageHeaderLength + SplitSizeAt(program, at + 40) >
                            std::numeric_limits<int32_t>::max();
    if (!bad_marker && !too_far) return "outcome 1 for a good marker";
    return {};
  }
  if (!IsIoFailure(*status)) return "the header read ended with " + Ending(status);
  // The fake file never fails, so only a header that is not all there may.
  if (header_there) return "a header that the file holds whole ended with " + Ending(status);
  return {};
}

// What the extraction left behind: on a normal end, each temporary file holds
// exactly the bytes of its image.
// True when the file holds |size| bytes at |offset| and they are good S-record
// text.
bool HoldsGoodRecords(const std::string& program, int64_t offset, int64_t size) {
  // Subtracting from the file size, not adding offset and size, avoids an overflow. A size larger
  // than the file makes the right side negative, which any offset left by then exceeds.
  if (offset < 0 || size < 0 || offset > static_cast<int64_t>(program.size()) - size) return false;
  SrecordCheck check;
  return check.Feed(reinterpret_cast<const uint8_t*>(program.data()) + offset,
                    static_cast<size_t>(size)) &&
         check.Finish();
}

std::string CheckExtraction(const std::string& program, const PackageInfo& info,
                            const std::optional<int>& status, FakeFileSystem& files) {
  if (status) {
    // A refusal is justified when at least one image runs past the file or is not good S-record
    // text, which is checked here with a fresh SrecordCheck for each image.
    if (*status == kOutcomeFirmwareChecksum) {
      // A package whose images are all there and good is never refused.
      if (HoldsGoodRecords(program, info.LoaderOffset, info.LoaderSize) &&
          HoldsGoodRecords(program, info.LoaderEnd, info.FlashSize)) {
        return "a package with both images whole and good was refused";
      }
      return {};
    }
    if (*status == kOutcomeTempCreate || IsIoFailure(*status)) return {};
    return "the extraction ended with " + Ending(status);
  }
  const int64_t length = static_cast<int64_t>(program.size());
  // The range is tested before substr, which throws when the offset is past the end and quietly
  // shortens a size that is too large. A temporary file that does not exist counts as a mismatch.
  auto holds = [&](const char* name, int64_t offset, int64_t size) {
    if (offset < 0 || size < 0 || offset > length - size) return false;
    auto file = files.files.find(name);
    return file != files.files.end() &&
           file->second == program.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
  };
  if (!holds(kFakeLoaderTempFile, info.LoaderOffset, info.LoaderSize)) {
    return "the loader file is not the loader's bytes";
  }
  // The flash code follows the loader directly, so its offset is the loader end.
  if (!holds(kFakeFlashTempFile, info.LoaderEnd, info.FlashSize)) {
    return "the flash code file is not the flash code's bytes";
  }
  return {};
}

// A small ELF program: its header, one program header whose segment covers
// the whole image, and for 32-bit files a section header table behind it.
std::string ElfProgram(bool wide, bool big_endian) {
  const size_t header = wide ? 64 : 52;
  const size_t ph_size = wide ? 56 : 32;
  const size_t sh_size = wide ? 64 : 40;
  const size_t sections = wide ? 0 : 2;
  const size_t code = 40;
  // The 64-bit form is 64 + 56 + 40 = 160 bytes; the 32-bit form is 52 + 32 + 40 + 2 * 40 = 204,
  // with its section table at 124.
  const size_t image = header + ph_size + code + sections * sh_size;
  std::string out(image, '\0');
  // Writes |width| bytes in the file's byte order: the value 2 in two bytes becomes 02 00
  // little-endian and 00 02 big-endian. Fields that are never put stay zero from the fill above.
  auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (big_endian ? width - 1 - i : i);
      out[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  };
  const size_t word = wide ? 8 : 4;
  out[0] = '\x7f';
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = wide ? 2 : 1;
  out[5] = big_endian ? 2 : 1;
  out[6] = 1;
  put(16, 2, 2);                                                      // an executable
  put(wide ? 32 : 28, header, word);                                  // program header table
  put(wide ? 40 : 32, sections ? header + ph_size + code : 0, word);  // section header table
  put(wide ? 52 : 40, header, 2);
  put(wide ? 54 : 42, ph_size, 2);
  put(wide ? 56 : 44, 1, 2);
  put(wide ? 58 : 46, sh_size, 2);
  put(wide ? 60 : 48, sections, 2);
  // The one loadable segment: the file from its start to the end of the code.
  const size_t ph = header;
  put(ph, 1, 4);
  put(ph + (wide ? 8 : 4), 0, word);
  put(ph + (wide ? 32 : 16), header + ph_size + code, word);
  if (sections) {
    // Section 1: the code.
    const size_t sh = header + ph_size + code + sh_size;
    put(sh + 4, 1, 4);
    put(sh + 16, header + ph_size, 4);
    put(sh + 20, code, 4);
  }
  return out;
}

}  // namespace

std::vector<FuzzSeed> PackageSeeds() {
  const std::string loader = fw::SmallLoader(2);
  const std::string flash = fw::SmallFlash(3);
  const std::string dos = fw::DosProgram(32, 1);
  const std::string good = fw::AppendPackage(dos, fw::kDeliveredDescription, loader, flash);
  std::string bad_marker = good;
  // The 32 here and below is the image end of DosProgram(32, 1), where the package header starts;
  // change them together.
  bad_marker[32 + kDescriptionLength] = '\x02';
  std::string huge_flash = good;
  // These bytes read as 32767 * 16384 + 65535 = 536920063, far more than the file holds, while the
  // header itself stays whole.
  huge_flash.replace(32 + 44, 4, "\x7f\xff\xff\xff", 4);
  return {
      {"dos", good, true},
      {"dos-full-last-page",
       fw::AppendPackage(fw::DosProgram(0, 1), "KAVRO vimbra 336 Voice V2.05,", loader, flash),
       true},
      {"elf64",
       fw::AppendPackage(ElfProgram(true, false), fw::kDeliveredDescription, loader, flash), true},
      {"elf32-big-endian",
       fw::AppendPackage(ElfProgram(false, true), fw::kDeliveredDescription, loader, flash), true},
      {"loader-above-the-buffer",
       fw::AppendPackage(dos, fw::kDeliveredDescription, fw::SmallLoader(220), flash), true},
      {"bytes-after-the-flash-code", good + "S1 anything", true},
      {"no-package", dos},
      {"bad-marker", bad_marker},
      {"ends-inside-the-flash-code", good.substr(0, good.size() - 20)},
      {"huge-flash-size", huge_flash},
  };
}

FuzzRun RunPackageInput(const uint8_t* data, size_t size) {
  const std::string program(reinterpret_cast<const char*>(data), size);
  FakePlatform fake;
  // Stored under the path that both CheckImageEnd and the header read open, so they see the same
  // bytes.
  fake.files.files[fake.upgrade.PackagePath] = program;

  ImageEndResult image;
  FuzzRun found = CheckImageEnd(fake, program, image);
  if (!found.violation.empty()) return found;

  std::string violation;
  std::optional<int> status =
      RunPhase([&] { ReadPackageHeader(fake.files, fake.exits, fake.upgrade); }, violation);
  std::string ending = Ending(status);
  if (!violation.empty()) return Broke(violation, ending);
  violation = CheckHeader(program, image, status, fake.upgrade.Package);
  // The package file stays open for the extraction, and nothing else.
  const int package_held = fake.upgrade.Verdict && fake.upgrade.Verdict->read.file ? 1 : 0;
  if (violation.empty() && fake.files.open_files != package_held) {
    violation = "the header read left a file open";
  }
  // An ended header read stops the run here, since the extraction works from the header fields
  // that a normal return fills in.
  if (!violation.empty() || status) return {violation, ending};

  status = RunPhase([&] { ExtractImages(fake.console, fake.exits, fake.upgrade, fake.images); },
                    violation);
  ending = Ending(status);
  if (!violation.empty()) return Broke(violation, ending);
  violation = CheckExtraction(program, fake.upgrade.Package, status, fake.files);
  // The two temporary files stay open for the transfers, and nothing else.
  const int held = (fake.images.loader ? 1 : 0) + (fake.images.flash ? 1 : 0);
  // The count must match the temporary files still held, which also means the package file is
  // closed by now. After a normal end both must be held; after an early end, whatever number is
  // held must be the number open.
  if (violation.empty() && (fake.files.open_files != held || (!status && held != 2))) {
    violation = "the extraction left a file open";
  }
  return {violation, ending};
}

}  // namespace kavro::fuzzing
