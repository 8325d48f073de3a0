// A package as it is opened, once: the file, its signature's check and the
// summary of the very bytes that are read on, with the status they earn. A
// run, its check, --package-info and the report all read this one record.
#ifndef KAVRO_PACKAGE_PACKAGE_VERDICT_H_
#define KAVRO_PACKAGE_PACKAGE_VERDICT_H_

#include <cstdio>
#include <string>

#include "package/package_summary.h"
#include "package/signature/package_signature.h"
#include "package/signature/trusted_keys.h"
#include "platform/files/file_system.h"
#include "status/status.h"

namespace kavro {

/// The words naming what requires a signature, in the line that refuses an
/// unsigned package.
inline constexpr const char kRequiredByOption[] = "--require-signature";
inline constexpr const char kRequiredByPolicy[] =
    "the machine's policy (/etc/kavro-upgrade/policy)";

struct PackageVerdict {
  /// The file as opened: what the header reader and the extraction read on
  /// (the sealed copy where a signature was checked), the I/O failure of the
  /// opening, the signature's check and the notes on the keys.
  PackageFile read;
  /// Of the bytes of |read|, as they were when the signature was checked.
  PackageSummary summary;
  bool required_by_option = false;  // --require-signature
  /// What a run ends with for this package before it asks the modem
  /// anything: kOutcomeSuccess where it may go on (RunStatus, then the
  /// signature's status for a sound package).
  const Status* status = &kIoNoPackage;

  const SignatureCheck& signature() const { return read.signature; }
  bool signature_required() const { return required_by_option || read.policy_requires_signature; }
};

/// Opens the package file at |path| (|shown|: its name in texts) through
/// |files| once (OpenPackageFile, against the keys of |trust|), and
/// summarizes the bytes read, which stay open in |read.file| for the reader
/// that comes next. |require_signature|: an unsigned package is refused.
PackageVerdict OpenPackageVerdict(FileSystem& files, const std::string& path,
                                  const std::string& shown, bool require_signature,
                                  const TrustFolders& trust);

/// True when the machine's trust settings stop a run of |verdict| (they
/// cannot be read as meant, PackageFile::trust_invalid) where the run gets
/// to its signature check: the package's header was read whole.
bool TrustSettingsRefuse(const PackageVerdict& verdict);

/// The status a signature earns: kOutcomeSignatureInvalid where it does not
/// verify, kOutcomeSignatureMissing where there is none and |required|,
/// otherwise kOutcomeSuccess.
const Status& SignatureStatus(const SignatureCheck& check, bool required);

/// What requires a signature of |verdict|, in the words of kRequiredByOption
/// or kRequiredByPolicy; empty where nothing does.
std::string SignatureRequiredBy(const PackageVerdict& verdict);

/// The status of --package-info: the summary's, but the signature's for a
/// sound package whose signature does not pass, and
/// kOutcomeTrustSettingsInvalid where TrustSettingsRefuse.
int PackageInfoStatus(const PackageVerdict& verdict);

/// The summary's lines (FormatPackageSummary) with the signature's.
std::string FormatPackageVerdict(const PackageVerdict& verdict);

/// --package-info of |verdict|: its lines on |out|, the notes, the trust
/// settings' refusals and failures on |err| (WritePackageInfo); returns PackageInfoStatus, or
/// kIoWriteFailed.
int PrintPackageVerdict(const PackageVerdict& verdict, std::FILE* out, std::FILE* err,
                        const char* program);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_VERDICT_H_
