// The run opens its package once and keeps that descriptor (or the sealed
// copy its signature was checked over) until the extraction is done.
#include "unpack/open_package.h"

#include "platform/process/process.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

void OpenPackage(Upgrade& upgrade) {
  if (upgrade.Verdict) return;
  const std::string& path = upgrade.p.program_path;
  upgrade.Verdict = std::make_unique<PackageVerdict>(
      OpenPackageVerdict(upgrade.p.files, path, ProgramFileName(path),
                         upgrade.Options.require_signature, upgrade.p.trust));
  const PackageFile& read = upgrade.Verdict->read;
  // A signal stops the copy of a large package: the run ends of the signal,
  // not of the interrupted read.
  upgrade.p.exits.CheckSignals();
  if (read.failure != nullptr) upgrade.p.exits.FailIo(*read.failure, "", "", read.failure_text);
}

void CheckPackageSignature(Upgrade& upgrade) {
  OpenPackage(upgrade);
  const PackageVerdict& verdict = *upgrade.Verdict;
  ExitChain& exits = upgrade.p.exits;
  for (const std::string& note : verdict.read.notes) exits.AddReport("kavro-upgrade: " + note);
  const SignatureCheck& check = verdict.signature();
  if (!verdict.read.trust_invalid.empty()) {
    for (const std::string& line : verdict.read.trust_invalid)
      exits.AddReport("kavro-upgrade: " + line);
    upgrade.Terminate(kOutcomeTrustSettingsInvalid);
  }
  const std::string package = ProgramFileName(upgrade.p.program_path);
  const std::string refusal = SignatureRefusal(check, package, SignatureRequiredBy(verdict));
  if (!refusal.empty()) {
    exits.AddReport("kavro-upgrade: " + refusal);
    upgrade.Terminate(SignatureStatus(check, verdict.signature_required()));
  }
  if (check.state == SignatureState::kUnsigned) {
    exits.AddReport("kavro-upgrade: note: " + package + " is unsigned (" + NoSignatureText(check) +
                    ")");
  }
}

}  // namespace kavro
