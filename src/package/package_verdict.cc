// The package's one verdict: the bytes a signature was checked over are the
// bytes summarized, and every reader of the verdict reads this one record.
#include "package/package_verdict.h"

#include <unistd.h>

#include <new>
#include <vector>

#include "package/package_format.h"

namespace kavro {

// Opens a package once and derives from that one record the status of a run, the status of
// --package-info and the printed lines. The file is opened first, its bytes are then summarized,
// and the status is judged last from both. A refusal by the trust settings outranks the
// signature's result, and the signature counts only for a sound summary; PackageInfoStatus keeps
// the same order, so the two statuses agree on what refuses a package.
PackageVerdict OpenPackageVerdict(FileSystem& files, const std::string& path,
                                  const std::string& shown, bool require_signature,
                                  const TrustFolders& trust) {
  PackageVerdict verdict;
  verdict.required_by_option = require_signature;
  try {
    verdict.read = OpenPackageFile(files, path, shown, trust, getuid());
    if (verdict.read.file) verdict.summary = SummarizeOpenPackage(*verdict.read.file, path);
  } catch (const std::bad_alloc&) {
    // What memory could be seen beforehand was; whatever else runs out is
    // told as the same shortage, never as an abort.
    verdict.read.file.reset();
    // Memory can run out after the file was opened, while it is summarized. Dropping the file and
    // setting a failure sends this case through the branch below, which dereferences the failure.
    verdict.read.failure = &kIoOutOfMemory;
    verdict.read.failure_text = "memory ran out while " + shown + " was read";
  }
  if (!verdict.read.file) {
    verdict.summary.path = path;
    verdict.summary.failure = verdict.read.failure_text;
    verdict.summary.failure_status = verdict.read.failure;
    verdict.summary.status = verdict.read.failure->number;
  }
  // Must follow the branch above, since RunStatus judges the summary and an opening failure has
  // only just been copied into it.
  verdict.status = &RunStatus(verdict.summary);
  if (TrustSettingsRefuse(verdict)) {
    verdict.status = &kOutcomeTrustSettingsInvalid;
  } else if (verdict.summary.status == kPackageInfoSound) {
    verdict.status = &SignatureStatus(verdict.signature(), verdict.signature_required());
  }
  return verdict;
}

bool TrustSettingsRefuse(const PackageVerdict& verdict) {
  if (verdict.read.trust_invalid.empty() || !verdict.read.file) return false;
  const PackageSummary& s = verdict.summary;
  // A package damaged by a bad record still counts here, because its header is whole and its
  // marker right. A cut header or a wrong marker keeps its own status instead.
  return s.status == kPackageInfoSound ||
         (s.status == kPackageInfoDamaged && s.header_bytes >= kPackageHeaderLength &&
          s.marker == kPackageMarker);
}

const Status& SignatureStatus(const SignatureCheck& check, bool required) {
  if (check.state == SignatureState::kFailed) return kOutcomeSignatureInvalid;
  if (check.state == SignatureState::kUnsigned && required) return kOutcomeSignatureMissing;
  return kOutcomeSuccess;
}

std::string SignatureRequiredBy(const PackageVerdict& verdict) {
  // The option is named first when both it and the policy require a signature.
  if (verdict.required_by_option) return kRequiredByOption;
  if (verdict.read.policy_requires_signature) return kRequiredByPolicy;
  return "";
}

int PackageInfoStatus(const PackageVerdict& verdict) {
  if (TrustSettingsRefuse(verdict)) return kOutcomeTrustSettingsInvalid;
  const int status = verdict.summary.status;
  if (status != kPackageInfoSound) return status;
  const Status& signature = SignatureStatus(verdict.signature(), verdict.signature_required());
  // A signature that passes keeps the summary's own number for a sound package instead of that of
  // kOutcomeSuccess.
  return signature == kOutcomeSuccess ? status : signature.number;
}

std::string FormatPackageVerdict(const PackageVerdict& verdict) {
  // The running program's own file by its name, as --package-info shows it.
  PackageSummary shown = verdict.summary;
  shown.path = ShownPackagePath(shown.path);
  // The flag comes from the final status, so it is set only for a sound package refused for want
  // of a signature, and stays false where the trust settings refuse first.
  return FormatPackageSummary(shown, &verdict.signature(),
                              PackageInfoStatus(verdict) == kOutcomeSignatureMissing,
                              TrustSettingsRefuse(verdict));
}

int PrintPackageVerdict(const PackageVerdict& verdict, std::FILE* out, std::FILE* err,
                        const char* program) {
  PackageSummary shown = verdict.summary;
  shown.path = ShownPackagePath(shown.path);
  std::vector<std::string> lines = verdict.read.notes;
  if (TrustSettingsRefuse(verdict)) {
    // The trust settings' faults join the notes only when they decide the outcome; a file that
    // could not be opened reports its own failure without them.
    lines.insert(lines.end(), verdict.read.trust_invalid.begin(), verdict.read.trust_invalid.end());
  }
  return WritePackageInfo(
      FormatPackageSummary(shown, &verdict.signature(),
                           PackageInfoStatus(verdict) == kOutcomeSignatureMissing,
                           TrustSettingsRefuse(verdict)),
      shown, lines, PackageInfoStatus(verdict), out, err, program);
}

}  // namespace kavro
