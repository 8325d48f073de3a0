// Lets a user or support person inspect a program file without touching a
// modem.
#include "package/package_summary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "package/package_format.h"
#include "package/package_text.h"
#include "package/sha256.h"
#include "package/srecord_check.h"
#include "platform/process/io_failure.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

namespace {

// Inspects a program file and tells in text what package it carries. SummarizeFile fills a
// PackageSummary in file order (size, image end, header, image ranges, contents) and returns at
// the first step that cannot go on, so later fields keep their initial values and readers must
// look at header_bytes before using them. Faults turns the filled summary into the list of what is
// wrong; the final status, the long report and the one-line form all rest on it. RunStatus maps
// the same summary to the status of a run, and WritePackageInfo prints the report and chooses the
// exit status.
constexpr size_t kBlock = 1 << 16;
// The first screen cuts the model and version through the response buffer.
constexpr size_t kShownLength = 100;

std::string SystemError(const char* call, const std::string& path, int error) {
  return std::string(call) + "(" + path + "): " + std::strerror(error);
}

// Stores the status twice: its number for the exit status and its address for RunStatus, so
// |status| must outlive the summary. A filled |failure| text is also what the formatters take as
// the sign of an unreadable file.
PackageSummary& Failed(PackageSummary& summary, const Status& status, std::string what) {
  summary.status = status;
  summary.failure_status = &status;
  summary.failure = std::move(what);
  return summary;
}

int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  return value < low ? low : value > high ? high : value;
}

// Reads the bytes of |image| that the file holds through the record check
// and the digest, as the extraction would meet them: a bad record in the
// bytes present first, then a cut, then a missing closing record. Gives the
// failure text of a read that reports an error, or "".
std::string CheckImage(File& file, const std::string& path, ImageSummary& image) {
  // |offset| and |present| must be set beforehand. Counting down from |present| keeps the loader's
  // pass from running into the flash code that follows it.
  Result<int64_t> at = file.Seek(image.offset);
  if (!at) return SystemError("lseek", path, at.failure().error);
  SrecordCheck check;
  Sha256 digest;
  std::vector<uint8_t> block(kBlock);
  int64_t left = image.present;
  bool good = true;
  // The loop goes on after a bad record, because the digest has to cover all bytes present.
  while (left > 0) {
    // A large image takes seconds to read: a signal ends the reading at once.
    if (PendingSignal() != 0) return SystemError("read", path, EINTR);
    // An image of 100000 bytes is read as 65536 and then 34464.
    const size_t want = left < static_cast<int64_t>(kBlock) ? static_cast<size_t>(left) : kBlock;
    Result<int64_t> got = ReadUpTo(file, block.data(), want);
    if (!got) return SystemError("read", path, got.failure().error);
    if (*got == 0) {
      // With 50000 bytes expected and 20000 still to read, |present| drops to 30000, and TellCut
      // then reports the cut.
      image.present -= left;  // the file shrank while it was read
      break;
    }
    digest.Update(block.data(), static_cast<size_t>(*got));
    // Nothing more is fed after the first bad record, so the line and the error reported below
    // belong to that one.
    if (good) good = check.Feed(block.data(), static_cast<size_t>(*got));
    left -= *got;
  }
  // Set even for an image with no bytes present, since the digest of nothing is still text.
  // FormatPackageSummary takes an empty sha256 to mean that the images were not checked.
  image.sha256 = digest.FinishHex();
  image.records = check.records();
  // A cut is told by TellCut, for both kinds of summary.
  if (!good || (image.present == image.size && !check.Finish())) {
    // Finish is asked only about an image that is whole and had no bad record; a cut image would
    // lack its closing record anyway and is reported as cut instead.
    image.fault = "line " + std::to_string(check.fault_line()) + ", " + check.error();
  }
  return "";
}

// Must run after CheckImage, which may lower |present|. A record fault found earlier stays, so a
// bad record ahead of the cut is what gets reported.
void TellCut(ImageSummary& image) {
  if (image.fault.empty() && image.present < image.size) {
    image.fault = "the program file ends after " + std::to_string(image.present) + " of its " +
                  std::to_string(image.size) + " bytes";
  }
}

// The description as stored, its NUL padding at the end left off.
std::string StoredDescription(const std::string& description) {
  // Only the NUL bytes at the end go; one between other characters stays. A description of nothing
  // but NUL bytes becomes "".
  size_t end = description.find_last_not_of('\0');
  return end == std::string::npos ? "" : description.substr(0, end + 1);
}

std::string Quoted(const std::string& text) {
  std::string quoted(1, '"');
  quoted += VisibleText(text);
  quoted += '"';
  return quoted;
}

std::string ShownCut(const std::string& cut) { return Quoted(cut.substr(0, kShownLength)); }

std::string Number(int64_t value) { return std::to_string(value); }

// What is wrong, the first fault of each kind, or "" for a sound package.
std::string Faults(const PackageSummary& summary) {
  std::string faults;
  auto add = [&](const std::string& fault) {
    if (!faults.empty()) faults += "; ";
    faults += fault;
  };
  // Reported alone, because with the image end past the file no header was read and the other
  // fields say nothing.
  if (summary.image_end > summary.file_size) {
    add("the program file is " + Number(summary.file_size) +
        " bytes long, shorter than its executable image (" + Number(summary.image_end) + ")");
    return faults;
  }
  if (summary.header_bytes < kPackageHeaderLength) {
    add("the program file ends inside the package header, after " + Number(summary.header_bytes) +
        " of its " + Number(kPackageHeaderLength) + " bytes");
  }
  // The marker can be judged in a cut header too, provided that byte was read; a value below 0
  // stands for one that was not.
  if (summary.marker >= 0 && summary.marker != kPackageMarker) {
    add("the marker after the description is " + Number(summary.marker) + ", not 1");
  }
  // Sizes and offsets come from the last eight header bytes, so without a whole header there are
  // no images to judge.
  if (summary.header_bytes < kPackageHeaderLength) return faults;
  if (!summary.offsets_fit) add("the flash code would begin beyond the 32-bit file offsets");
  for (const ImageSummary* image : {&summary.loader, &summary.flash}) {
    if (!image->fault.empty()) add("the " + std::string(image->name) + ", " + image->fault);
  }
  return faults;
}

}  // namespace

namespace {

// |close|: the file is closed at the end, and a failure to close it counts.
PackageSummary& SummarizeFile(File& file, PackageSummary& summary, bool check_images, bool close) {
  const std::string& path = summary.path;
  Result<int64_t> size = file.Size();
  if (!size) {
    return Failed(summary, kIoSeekFailed, SystemError("fstat", path, size.failure().error));
  }
  summary.file_size = *size;

  ImageEndResult image = FindImageEnd(file, path);
  if (image.failure) return Failed(summary, *image.failure->status, image.failure->What());
  summary.image_end = image.image_end;
  summary.linked_dynamically = image.elf_interpreter;
  // The file ends exactly where its executable does, so nothing was appended. This is a verdict
  // and leaves |failure| empty.
  if (summary.image_end == summary.file_size) {
    summary.status = kIoNoPackage;
    return summary;
  }
  // Set ahead of the checks so that each early return below already carries the damaged verdict;
  // only the last step can change it to sound.
  summary.status = kPackageInfoDamaged;
  if (summary.image_end < 0 || summary.image_end > summary.file_size) return summary;

  Result<int64_t> at = file.Seek(summary.image_end);
  if (!at) return Failed(summary, kIoSeekFailed, SystemError("lseek", path, at.failure().error));
  // The zero fill lets a cut header be parsed like a whole one; the tests on header_bytes below
  // then decide which fields were really read.
  uint8_t bytes[kPackageHeaderLength] = {};
  Result<int64_t> got = ReadUpTo(file, bytes, sizeof bytes);
  if (!got) return Failed(summary, kIoReadFailed, SystemError("read", path, got.failure().error));
  summary.header_bytes = static_cast<int>(*got);
  PackageHeader header = ParsePackageHeader(bytes);
  // 39 bytes are enough for the description, the 40th adds the marker, and the sizes need all 48.
  if (summary.header_bytes >= kDescriptionLength) summary.description = header.description;
  if (summary.header_bytes > kDescriptionLength) summary.marker = header.marker;
  if (summary.header_bytes < kPackageHeaderLength) return summary;

  ImageSummary& loader = summary.loader;
  ImageSummary& flash = summary.flash;
  // With the image end at 50000, a 9000-byte loader and 200000 bytes of flash code, the loader
  // lies at 50048, the flash code at 59048, and the package ends at 259048.
  loader.offset = summary.image_end + kPackageHeaderLength;
  loader.size = header.loader_size;
  flash.offset = loader.offset + loader.size;
  flash.size = header.flash_size;
  // The sums here are 64-bit, but PackageInfo keeps the same offsets as int32_t, so a flash code
  // that begins beyond that range is a fault.
  summary.offsets_fit = flash.offset <= std::numeric_limits<int32_t>::max();
  for (ImageSummary* each : {&loader, &flash}) {
    // If the file in the example above were 60000 bytes long, the loader would have all its 9000
    // bytes and the flash code 952. An image that begins past the end gets 0, not a negative
    // count.
    each->present = Clamp(summary.file_size - each->offset, 0, each->size);
  }
  summary.trailing = Clamp(summary.file_size - (flash.offset + flash.size), 0,
                           std::numeric_limits<int64_t>::max());
  if (check_images) {
    // The loader goes first, as in the file. A read failure ends the summary at once, so the
    // digest of the second image may still be empty.
    for (ImageSummary* each : {&loader, &flash}) {
      std::string error = CheckImage(file, path, *each);
      if (!error.empty()) return Failed(summary, kIoReadFailed, error);
    }
  }
  TellCut(loader);
  TellCut(flash);
  // When the caller keeps the file, the default result stands in for a successful close.
  Result<void> closed = close ? file.Close() : Result<void>();
  if (!closed) {
    return Failed(summary, kIoCloseFailed, SystemError("close", path, closed.failure().error));
  }
  summary.status = Faults(summary).empty() ? kPackageInfoSound : kPackageInfoDamaged;
  return summary;
}

// The names go into the fault texts as they are, and the report makes labels of them by raising
// the first letter, so they must begin with a lowercase ASCII letter.
PackageSummary NewSummary(const std::string& path) {
  PackageSummary summary;
  summary.path = path;
  summary.loader.name = "flash loader";
  summary.flash.name = "flash code";
  return summary;
}

}  // namespace

PackageSummary SummarizePackage(FileSystem& files, const std::string& path, bool check_images) {
  PackageSummary summary = NewSummary(path);
  OpenedFile opened = files.OpenRead(path);
  if (!opened) return Failed(summary, kIoOpenFailed, opened.failure().What());
  return SummarizeFile(**opened, summary, check_images, true);
}

// For a file that the caller has open and goes on owning: it is not closed here, but its read
// position is moved. The images are checked without a choice.
PackageSummary SummarizeOpenPackage(File& file, const std::string& path) {
  PackageSummary summary = NewSummary(path);
  return SummarizeFile(file, summary, true, false);
}

// The order of the tests decides the result: a failure to read comes before any verdict, and a
// sound package becomes the success status of a run.
const Status& RunStatus(const PackageSummary& s) {
  if (s.failure_status != nullptr) return *s.failure_status;
  if (s.status == kPackageInfoSound) return kOutcomeSuccess;
  if (s.status == kIoNoPackage) return kIoNoPackage;
  if (s.image_end < 0 || s.image_end > s.file_size) return kIoReadPastEnd;
  // The run judges the marker before a missing size byte.
  if (s.header_bytes < kPackageHeaderLength && (s.marker < 0 || s.marker == kPackageMarker)) {
    return kIoReadPastEnd;
  }
  // What is left is a wrong marker, offsets out of range, or an image that is cut or has a bad
  // record.
  return kOutcomeFirmwareChecksum;
}

// Meant for a count below 48, which it does not test. Zero bytes mean that nothing was appended,
// which has a status of its own; any other count is described as a cut header.
IoFailure HeaderCutFailure(const std::string& path, int64_t image_end, int64_t header_bytes) {
  if (header_bytes == 0) {
    return {&kIoNoPackage, "read", path,
            "no firmware package is appended to the program file (it ends where its executable "
            "image ends, at byte " +
                std::to_string(image_end) + ")"};
  }
  return {&kIoReadPastEnd, "read", path,
          "the program file ends inside the firmware package header, after " +
              std::to_string(header_bytes) + " of its " + std::to_string(kPackageHeaderLength) +
              " bytes"};
}

// |signature_check| may be null, and then no signature text appears. An unreadable file and one
// without a package return early, so the two refusal flags do not show for them.
std::string FormatPackageSummary(const PackageSummary& s, const SignatureCheck* signature_check,
                                 bool unsigned_refused, bool trust_refused) {
  std::string out;
  auto line = [&](const char* label, const std::string& text) {
    std::string padded = label;
    // Texts line up at column 17; a longer label is not cut but pushes its text to the right.
    if (padded.size() < 16) padded.resize(16, ' ');
    out += padded + text + "\n";
  };
  line("Program file:", VisibleText(s.path) + " (" + Number(s.file_size) + " bytes)");
  if (!s.failure.empty()) {
    line("Verdict:", "unreadable: " + VisibleText(s.failure));
    return out;
  }
  line("Executable:",
       Number(s.image_end) + " bytes; the package starts at offset " + Number(s.image_end));
  if (s.status == kIoNoPackage) {
    line("Verdict:",
         "none: no firmware package is appended (the file ends where its "
         "executable image ends)");
    return out;
  }
  if (s.header_bytes >= kDescriptionLength) {
    std::string stored = StoredDescription(s.description);
    // A description of 30 characters leaves 9 of the 39 stored bytes, reported as NUL bytes.
    size_t padding = s.description.size() - stored.size();
    line("Description:",
         Quoted(stored) +
             (padding > 0 ? " and " + Number(static_cast<int64_t>(padding)) + " NUL bytes" : ""));
    line("Model:", ShownCut(PackageModelText(s.description)));
    line("Version:", ShownCut(PackageVersionText(s.description)));
  }
  if (s.marker >= 0)
    line("Marker:", Number(s.marker) + (s.marker == kPackageMarker ? "" : " (not 1)"));
  if (s.header_bytes == kPackageHeaderLength) {
    for (const ImageSummary* image : {&s.loader, &s.flash}) {
      std::string label = image->name;
      label[0] = static_cast<char>(label[0] - 'a' + 'A');
      label += ":";
      // The second offset is the first byte after the image, so the loader's equals the flash
      // code's start.
      line(label.c_str(), Number(image->size) + " bytes from offset " + Number(image->offset) +
                              " to " + Number(image->offset + image->size));
      if (!image->sha256.empty()) {
        std::string check = Number(static_cast<int64_t>(image->records)) + " good records";
        if (!image->fault.empty()) check += ", then " + image->fault;
        line("  S-records:", check);
        // The digest of a cut image covers only what was there, and the note keeps it from being
        // compared with that of the full image.
        line("  SHA-256:",
             image->sha256 + (image->present < image->size ? " (of the bytes present)" : ""));
      }
    }
    if (s.trailing > 0) {
      line("After them:", Number(s.trailing) + " bytes that a run never reads");
    }
  }
  if (signature_check != nullptr) out += FormatSignature(*signature_check);
  const std::string signature =
      signature_check != nullptr ? SignatureVerdictSuffix(*signature_check) : "";
  std::string faults = Faults(s);
  // The order sets which reason wins. Invalid trust settings come first but still name the damage;
  // damage comes before the refusal of an unsigned package, so "sound, but unsigned" is said only
  // of a package without faults.
  if (trust_refused) {
    line("Verdict:", "refused: the machine's trust settings are invalid" +
                         (faults.empty() ? "" : " (and damaged: " + faults + ")"));
  } else if (!faults.empty()) {
    line("Verdict:", "damaged: " + faults + signature);
  } else if (s.loader.sha256.empty()) {
    // Reached when no digest was made: the header and the file's length were judged, the records
    // were not.
    line("Verdict:", "sound header (the images were not checked)" + signature);
  } else if (unsigned_refused) {
    line("Verdict:", "refused: sound, but unsigned, and a signature is required");
  } else {
    line("Verdict:", "sound" + signature);
  }
  return out;
}

namespace {

// The help is held to one 80 x 25 screen, so its line on the firmware is too.
std::string OnOneLine(std::string line) {
  constexpr size_t kColumns = 79;  // a full line wraps on some terminals
  // A line of 79 bytes stays whole; from 80 on, 76 bytes and three dots remain.
  if (line.size() > kColumns) line = line.substr(0, kColumns - 3) + "...";
  return line;
}

}  // namespace

// The verdict is as deep as the summary: one made without reading the images can show a cut or a
// bad header here, but not a bad record.
std::string CarriedFirmwareLine(const PackageSummary& s) {
  if (!s.failure.empty()) {
    return OnOneLine("Firmware carried: unknown (" + VisibleText(s.failure) + ")");
  }
  if (s.status == kIoNoPackage) {
    return "Firmware carried: none (a bare program; a run ends with status 100)";
  }
  std::string named = s.header_bytes >= kDescriptionLength
                          ? Quoted(StoredDescription(s.description))
                          : "a cut package header";
  if (Faults(s).empty()) {
    std::string line = "Firmware carried: " + named + " (" + Number(s.loader.size) + " + " +
                       Number(s.flash.size) + " bytes)";
    // When the line is too long the sizes are dropped together, so that no number is shown cut in
    // the middle.
    return line.size() <= 79 ? line : OnOneLine("Firmware carried: " + named);
  }
  return OnOneLine("Firmware carried: " + named + ", damaged (see --package-info)");
}

std::string AddFirmwareHint(const std::string& path, bool linked_dynamically) {
  std::string base = path;
  std::string note = "man kavro-pack";
  if (linked_dynamically) {
    // A package on a dynamically linked program runs only where its shared
    // libraries are installed: makers pack onto the static carrier. A build
    // has its own beside the program.
    const size_t slash = path.rfind('/');
    // "/opt/x/kavro-upgrade" leads to "/opt/x/carrier/kavro-upgrade". A path without a slash gives
    // a relative name, looked up in the current directory.
    const std::string built =
        path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "carrier/kavro-upgrade";
    struct stat info {};
    // stat follows links, so a link to a regular file counts. Anything else, also a failed call,
    // falls through to the installed carrier.
    if (::stat(built.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      base = built;
      note = "the static carrier; " + note;
    } else {
      base = kInstalledCarrier;
      note = "the static carrier, package kavro-upgrade-maker; " + note;
    }
  }
  return "this program file carries no firmware; kavro-pack appends it: kavro-pack "
         "--description TEXT --loader FILE --flash FILE --output NEW-FILE " +
         VisibleText(base) + " (" + note + ")";
}

// Replaces a link under /proc/ by the file it points to, so that the user sees a usable name;
// other paths come back unchanged.
std::string ShownPackagePath(const std::string& path) {
  char target[4096];
  ssize_t length =
      path.rfind("/proc/", 0) == 0 ? readlink(path.c_str(), target, sizeof target) : -1;
  // readlink adds no closing NUL, so the string is built from the length. A length that fills the
  // buffer may be a cut name, and the path as given is then kept.
  if (length > 0 && static_cast<size_t>(length) < sizeof target) return {target, target + length};
  return path;
}

int WritePackageInfo(const std::string& text, const PackageSummary& summary,
                     const std::vector<std::string>& notes, int status, std::FILE* out,
                     std::FILE* err, const char* program) {
  bool written = std::fputs(text.c_str(), out) >= 0;
  // The flush stands before the && so that it runs even after a failed fputs. It also brings out
  // errors, such as a full disk, that buffered output would not show until later.
  written = std::fflush(out) == 0 && written;
  for (const std::string& note : notes) std::fprintf(err, "%s: %s\n", program, note.c_str());
  if (!summary.failure.empty()) {
    std::fprintf(err, "%s: %s (I/O failure %d)\n", program, summary.failure.c_str(),
                 summary.status);
  }
  // The hint is for a readable file that just carries nothing; after a failure the line above has
  // already given the reason.
  if (summary.status == kIoNoPackage && summary.failure.empty()) {
    std::fprintf(err, "%s: %s\n", program,
                 AddFirmwareHint(summary.path, summary.linked_dynamically).c_str());
  }
  if (!written) {
    std::fprintf(err, "%s: write(standard output): %s (I/O failure %d)\n", program,
                 std::strerror(errno), kIoWriteFailed.number);
    // A report that could not be written replaces |status|, so a script does not take a lost
    // report for a verdict.
    return kIoWriteFailed;
  }
  return status;
}

int PrintPackageInfo(FileSystem& files, const std::string& path, std::FILE* out, std::FILE* err,
                     const char* program) {
  PackageSummary summary = SummarizePackage(files, path);
  // Changed only after the file was read through the path as given. From here on the shown name is
  // used, also by the hint, which looks for the carrier beside the real program and not under
  // /proc/.
  summary.path = ShownPackagePath(path);
  return WritePackageInfo(FormatPackageSummary(summary), summary, {}, summary.status, out, err,
                          program);
}

}  // namespace kavro
