// The package file of the run, read once, and the machine's rule for its
// signature: the bytes whose signature is checked are the bytes the
// extraction copies out and the modem receives.
#ifndef KAVRO_UNPACK_OPEN_PACKAGE_H_
#define KAVRO_UNPACK_OPEN_PACKAGE_H_

#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "run/upgrade.h"

namespace kavro {

/// Opens the run's package file (upgrade.PackagePath: the running program's
/// file, or the file --package names) through |files| once, by the rule for
/// names from outside: no link another user planted is followed, and only a
/// regular file is taken, so a folder, FIFO or device never hangs the run.
/// With a signature beside it (FILE.minisig) the file is read once into a
/// sealed copy and the signature checked over exactly those bytes
/// (package_signature.h) by upgrade.Trust, and the bytes summarized
/// (OpenPackageVerdict).
/// Fills upgrade.Verdict, whose file the header reader and the extraction
/// read from; does nothing when it is filled already. A
/// file that cannot be opened (no regular file included) or read ends the
/// run with that I/O failure and one line saying what it is.
void OpenPackage(FileSystem& files, ExitChain& exits, Upgrade& upgrade);

/// The machine's rule for the signature, applied right after the header is
/// read and before any port is opened. Trust settings that cannot be read
/// as meant end the run with kOutcomeTrustSettingsInvalid and one line for
/// each fault, signed package or not. A signature that does not verify
/// ends the run with kOutcomeSignatureInvalid and one line that names the key
/// and why; no signature ends it with kOutcomeSignatureMissing where
/// upgrade.Options.require_signature or the machine's policy asks for one,
/// and otherwise leaves a line on standard error that the package is
/// unsigned. The lines about untrusted key folders and the policy go to
/// standard error in every case.
void CheckPackageSignature(FileSystem& files, ExitChain& exits, Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_UNPACK_OPEN_PACKAGE_H_
