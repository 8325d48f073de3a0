// A package file and the signature beside it, read so that the bytes whose
// signature was checked are the bytes that are used afterwards: whoever can
// write the file cannot swap it between the check and the extraction.
#ifndef KAVRO_PACKAGE_SIGNATURE_PACKAGE_SIGNATURE_H_
#define KAVRO_PACKAGE_SIGNATURE_PACKAGE_SIGNATURE_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "package/signature/trusted_keys.h"
#include "platform/files/file_system.h"
#include "status/status.h"

namespace kavro {

enum class SignatureState {
  kUnsigned,  // no signature file beside the package
  kVerified,  // a trusted key's signature covers the file and its trusted comment
  kFailed,    // a signature file is there, but it does not verify
};

/// What the signature beside a package says.
struct SignatureCheck {
  SignatureState state = SignatureState::kUnsigned;
  std::string file;             // the signature file looked for
  std::string key_id;           // 16 hex digits; empty when the signature is unreadable
  std::string trusted_comment;  // as signed; empty when unreadable
  std::string key_file;         // kVerified: the trusted key that verified it
  std::string reason;           // kFailed: why, in words for the user
};

/// The signature file of the package at |package_path|: the path with
/// ".minisig" added, after a /proc/.../exe link (the running program) is
/// resolved to the file it names, and /dev/stdin or /dev/fd/N to the file
/// the descriptor has open. Empty where there is no file to sign: such a
/// name open on a pipe or a device.
std::string SignatureFileFor(const std::string& package_path);

/// Why |check| (kUnsigned) found no signature: "no FILE.minisig", or that a
/// pipe or device has none beside it.
std::string NoSignatureText(const SignatureCheck& check);

/// The largest package file read: a package's offsets are 32-bit.
inline constexpr int64_t kMaxPackageFileSize = 0x7FFFFFFF;

/// A package file as read once.
struct PackageFile {
  /// Where the package is read from afterwards: the file as opened, or, when
  /// a signature was checked, the sealed private copy it was checked over.
  /// Empty when the file could not be read (|failure|).
  std::unique_ptr<File> file;
  const Status* failure = nullptr;  // the I/O failure's row (kIoOpenFailed, ...), if any
  std::string failure_text;         // the call, the file and the reason
  SignatureCheck signature;
  /// Lines about the keys and the policy (untrusted folders), without the
  /// program's name.
  std::vector<std::string> notes;
  /// Why the trust settings cannot be read as meant (TrustStore::invalid):
  /// while there is a line, the package is refused with
  /// kOutcomeTrustSettingsInvalid, signed or not.
  std::vector<std::string> trust_invalid;
  bool policy_requires_signature = false;  // the machine's policy file says so
};

/// Opens the package file at |path| through |files| and reads the policy of
/// |folders|. Without a signature file beside it (SignatureFileFor), |file|
/// is the open file. With one, the file is read once, through that one
/// descriptor, into a sealed copy while it is hashed; the signature is
/// checked over exactly the copied bytes against the trusted keys of
/// |folders| (as |caller| may trust them), and |file| is the copy. A
/// signature file that cannot be read, is no regular file, is empty, cut or
/// garbage, names an untrusted or revoked key, or does not cover the file or
/// its trusted comment gives kFailed with the reason. |shown| names the
/// package file in texts.
PackageFile OpenPackageFile(FileSystem& files, const std::string& path, const std::string& shown,
                            const TrustFolders& folders, uid_t caller);

/// The line that tells why the package |shown| is refused, without the
/// program's name: its signature does not verify (with the key id and the
/// reason), or it is unsigned while |required_by| ("--require-signature",
/// "the machine's policy") requires a signature. Empty when |check| passes.
std::string SignatureRefusal(const SignatureCheck& check, const std::string& shown,
                             const std::string& required_by);

/// The signature's part of a verdict: ", signed by KEYID", ", unsigned" or
/// ", signature not verified (...)".
std::string SignatureVerdictSuffix(const SignatureCheck& check);

/// The lines a summary shows about the signature: the file, the key id, the
/// trusted comment (as visible text) and whether it verified.
std::string FormatSignature(const SignatureCheck& check);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SIGNATURE_PACKAGE_SIGNATURE_H_
