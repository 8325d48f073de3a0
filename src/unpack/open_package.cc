// The run opens its package once and keeps that descriptor (or the sealed
// copy its signature was checked over) until the extraction is done.
#include "unpack/open_package.h"

#include "platform/process/process.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

void OpenPackage(FileSystem& files, ExitChain& exits, Upgrade& upgrade) {
  if (upgrade.Verdict) return;
  const std::string& path = upgrade.PackagePath;
  upgrade.Verdict = std::make_unique<PackageVerdict>(OpenPackageVerdict(
      files, path, ProgramFileName(path), upgrade.Options.require_signature, upgrade.Trust));
  const PackageFile& read = upgrade.Verdict->read;
  // A signal stops the copy of a large package: the run ends of the signal,
  // not of the interrupted read.
  exits.CheckSignals();
  if (read.failure != nullptr) exits.FailIo(*read.failure, "", "", read.failure_text);
}

void CheckPackageSignature(FileSystem& files, ExitChain& exits, Upgrade& upgrade) {
  OpenPackage(files, exits, upgrade);
  const PackageVerdict& verdict = *upgrade.Verdict;
  for (const std::string& note : verdict.read.notes) exits.AddReport("kavro-upgrade: " + note);
  const SignatureCheck& check = verdict.signature();
  if (!verdict.read.trust_invalid.empty()) {
    for (const std::string& line : verdict.read.trust_invalid)
      exits.AddReport("kavro-upgrade: " + line);
    exits.Terminate(kOutcomeTrustSettingsInvalid);
  }
  const std::string package = ProgramFileName(upgrade.PackagePath);
  const std::string refusal = SignatureRefusal(check, package, SignatureRequiredBy(verdict));
  if (!refusal.empty()) {
    exits.AddReport("kavro-upgrade: " + refusal);
    exits.Terminate(SignatureStatus(check, verdict.signature_required()));
  }
  if (check.state == SignatureState::kUnsigned) {
    exits.AddReport("kavro-upgrade: note: " + package + " is unsigned (" + NoSignatureText(check) +
                    ")");
  }
}

}  // namespace kavro
