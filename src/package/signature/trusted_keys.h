// The keys this machine trusts to sign firmware packages, the keys it has
// revoked and its signature policy, read from folders that only root (or
// the user who runs the program) can change.
#ifndef KAVRO_PACKAGE_SIGNATURE_TRUSTED_KEYS_H_
#define KAVRO_PACKAGE_SIGNATURE_TRUSTED_KEYS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "package/signature/minisign.h"

namespace kavro {

/// Where the machine keeps its keys and policy. An empty path names no
/// folder or file at all: TrustFolders{} trusts no key and requires no
/// signature, whatever the machine holds.
struct TrustFolders {
  std::string shipped_keys;  // *.pub shipped with a maker's Debian package
  std::string admin_keys;    // *.pub added by the administrator
  std::string revoked;       // one file per revoked key, named by its 16 hex digits
  std::string policy;        // a file: "require-signature" on a line of its own
};

/// /usr/share/kavro-upgrade/keys, /etc/kavro-upgrade/keys.d,
/// /etc/kavro-upgrade/revoked.d and /etc/kavro-upgrade/policy, under |root|
/// ("" for the machine's own). Nothing in the environment moves them.
TrustFolders MachineTrustFolders(const std::string& root = "");

/// The folders the running program trusts. Not in the library: each program
/// that reads signatures defines it beside its main. kavro-upgrade's gives
/// MachineTrustFolders(); only the tests' build of the program, which is
/// never installed, gives others.
TrustFolders ProgramTrustFolders();

struct TrustedKey {
  PublicKey key;
  std::string file;  // the .pub file it came from
};

/// What the folders hold. A folder or file that someone other than root and
/// the caller could change is not read; |notes| says why, one line each.
struct TrustStore {
  std::vector<TrustedKey> keys;      // shipped keys first, each folder's files in name order
  std::vector<std::string> revoked;  // ids (KeyIdText) of the files in the revoked folder
  /// Why the revoked folder cannot be read or trusted; while set, no key is
  /// trusted, since a revocation might be missing.
  std::string revocations_unknown;
  bool require_signature = false;  // the policy says so, or cannot be trusted
  std::vector<std::string> notes;  // without the program's name
  /// Settings that cannot be read as meant, one line each naming the file
  /// (without the program's name): a name in the revoked folder that is not
  /// exactly a key id, a policy line that is no setting, two keys of one
  /// id that differ. While there is one, no key is trusted and a run ends
  /// before any port is opened (kOutcomeTrustSettingsInvalid).
  std::vector<std::string> invalid;
};

/// Reads |folders| for a program run by |caller|. Missing folders and a
/// missing policy file are no fault: a machine without them trusts no key
/// and requires no signature. A folder, or one of the folders above it, that
/// is owned by another user than root and |caller|, or that others may write
/// (group or world; a sticky folder above it excepted, as /tmp), is passed
/// over with a note; so is a key file of that kind, a symbolic link, or one
/// that is no key. An untrusted policy file requires signatures. A key
/// installed in both key folders counts once. With |read_keys| false only
/// the policy is read.
TrustStore LoadTrustStore(const TrustFolders& folders, uid_t caller, bool read_keys = true);

/// What --check-trust shows of |store|, read from |folders|: each folder
/// or file with what it gave (the keys by id and file, the revoked ids, the
/// policy), the notes, each refusal, and a verdict line.
std::string FormatTrustStore(const TrustFolders& folders, const TrustStore& store);

/// The trusted key of id |id|, or nothing with |refusal| saying why: no
/// trusted key has that id, the id is revoked, revocations are unknown, or
/// the settings are invalid.
struct KeyChoice {
  const TrustedKey* key = nullptr;
  std::string refusal;
};
KeyChoice FindTrustedKey(const TrustStore& store, const KeyId& id);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SIGNATURE_TRUSTED_KEYS_H_
