// What a program file carries, told without running an upgrade: the package
// header, where both images lie, whether they pass the record check, and a
// digest of each. For kavro-upgrade --package-info, kavro-pack's report and
// the one line of kavro-upgrade --help.
#ifndef KAVRO_PACKAGE_PACKAGE_SUMMARY_H_
#define KAVRO_PACKAGE_PACKAGE_SUMMARY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/signature/package_signature.h"
#include "platform/files/file_system.h"
#include "platform/process/io_failure.h"
#include "status/status.h"

namespace kavro {

/// One image as the header announces it and as the file holds it.
struct ImageSummary {
  const char* name = "";  // "flash loader" or "flash code"
  int64_t offset = 0;     // where the header puts its first byte
  int64_t size = 0;       // its length by the header
  int64_t present = 0;    // bytes of it that the file holds
  uint64_t records = 0;   // good records before the end or the first bad one
  std::string fault;      // the first bad record ("line N, record M, at byte B: what") or
                          // the cut; empty when good
  std::string sha256;     // of the bytes present, 64 hex digits; empty when not computed
};

struct PackageSummary {
  /// kPackageInfoSound, kPackageInfoDamaged, kIoNoPackage, or the I/O failure number
  /// (101 to 104) when the file could not be opened, positioned or read.
  int status = kIoNoPackage;
  /// For an I/O failure: the call, the file and the reason.
  std::string failure;
  /// For an I/O failure: its row (100 here is a cut executable header).
  const Status* failure_status = nullptr;
  std::string path;
  int64_t file_size = 0;
  int64_t image_end = 0;            // where the executable image ends
  bool linked_dynamically = false;  // the executable asks for a program interpreter
  int header_bytes = 0;             // header bytes the file holds, 0 to 48
  std::string description;          // the 39 bytes as stored, NUL bytes included
  int marker = -1;                  // the byte after the description; -1 when missing
  bool offsets_fit = true;          // the images lie within the reader's 32-bit offsets
  ImageSummary loader, flash;
  int64_t trailing = 0;  // bytes after the flash code, never read by a run
};

/// Reads the program file at |path| through |files| and judges it as a run
/// would: sound when the marker is 1 and both images are whole, good S-record
/// text; damaged when the marker is wrong, the header is cut short, the file
/// ends inside an image, the images lie beyond 32-bit offsets or a record is
/// bad; no package when the file ends where its executable image ends. With
/// |check_images| false only the header is read (no record check, no digest;
/// a sound verdict then says only that the header is). Streams the images in
/// blocks and never holds one whole. Opens the file for reading only.
PackageSummary SummarizePackage(FileSystem& files, const std::string& path,
                                bool check_images = true);

/// SummarizePackage of |file|, already open, for the package at |path| (as
/// texts name it); the file stays open, for whoever reads it next.
PackageSummary SummarizeOpenPackage(File& file, const std::string& path);

/// The status a run ends with for the program file of |summary|, which
/// --check gives too: kOutcomeSuccess for a sound package, the I/O failure
/// of the summary, or what the run's reading finds: kIoNoPackage for a bare
/// program, kIoReadPastEnd for a file shorter than its executable image and
/// a cut header (but one whose marker is there and wrong, which is damage),
/// kOutcomeFirmwareChecksum for the rest. --package-info keeps its own
/// verdict (the summary's status).
const Status& RunStatus(const PackageSummary& summary);

/// What a run that reads past the end of |path| (as the user knows it)
/// looking for the package header records: kIoNoPackage after the executable
/// image, which ends at |image_end|, when |header_bytes| is 0; otherwise
/// kIoReadPastEnd, a header cut after |header_bytes| bytes.
IoFailure HeaderCutFailure(const std::string& path, int64_t image_end, int64_t header_bytes);

/// The summary as lines of plain text for a terminal or a log: the file, the
/// description, the model and version texts as the first screen shows them,
/// each image's size, offsets, record check and SHA-256, and the verdict.
/// Text from the package reaches it only in visible form. With |signature|
/// (where it was looked for) its lines come before the verdict, which then
/// says ", signed by KEYID" or ", unsigned"; |unsigned_refused|: a sound
/// package is refused for want of a signature; |trust_refused|: the
/// machine's trust settings refuse every package.
std::string FormatPackageSummary(const PackageSummary& summary,
                                 const SignatureCheck* signature = nullptr,
                                 bool unsigned_refused = false, bool trust_refused = false);

/// One line naming the firmware: the model and version, both image sizes and
/// the verdict; or that no firmware is appended.
std::string CarriedFirmwareLine(const PackageSummary& summary);

/// The static carrier that the package kavro-upgrade-maker installs.
inline constexpr char kInstalledCarrier[] = "/usr/lib/kavro-upgrade/kavro-upgrade";

/// What a user with a bare program at |path| (as the user knows it) does to
/// give it firmware, for the line after its failure: kavro-pack's command.
/// A statically linked program is packed itself; for one |linked_dynamically|
/// the command names the static carrier instead, which runs wherever the
/// packed file goes: the build's carrier/kavro-upgrade beside it where there
/// is one, otherwise kInstalledCarrier.
std::string AddFirmwareHint(const std::string& path, bool linked_dynamically);

/// The package file at |path| as the person reading knows it: the running
/// program is read through its /proc link, which survives a rename, and is
/// named by the file it leads to.
std::string ShownPackagePath(const std::string& path);

/// Writes |text|, the lines of |summary|, to |out|, then on |err| (|program|
/// names the teller) the |notes|, the I/O failure of the summary and, for a
/// bare program, how to give it firmware. Returns |status|, or
/// kIoWriteFailed when |out| cannot be written.
int WritePackageInfo(const std::string& text, const PackageSummary& summary,
                     const std::vector<std::string>& notes, int status, std::FILE* out,
                     std::FILE* err, const char* program);

/// Writes the summary of |path| to |out| and returns the status of
/// --package-info: kPackageInfoSound, kPackageInfoDamaged, kIoNoPackage, or the I/O
/// failure number, which also gets one line on |err| saying what failed
/// (WritePackageInfo). Failing to write |out| gives kIoWriteFailed.
int PrintPackageInfo(FileSystem& files, const std::string& path, std::FILE* out, std::FILE* err,
                     const char* program);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_SUMMARY_H_
