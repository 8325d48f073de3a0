// The run opens its package once and keeps that descriptor (or the sealed
// copy its signature was checked over) until the extraction is done.
#include "unpack/open_package.h"

#include <unistd.h>

#include "platform/process/process.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

void OpenPackage(Upgrade& upgrade) {
  if (upgrade.PackageRead) return;
  const std::string& path = upgrade.p.program_path;
  auto read = std::make_unique<PackageFile>(
      OpenPackageFile(upgrade.p.files, path, ProgramFileName(path), upgrade.p.trust, getuid()));
  const Status* failure = read->failure;
  const std::string what = read->failure_text;
  upgrade.PackageRead = std::move(read);
  if (failure != nullptr) upgrade.p.exits.FailIo(*failure, "", "", what);
}

void CheckPackageSignature(Upgrade& upgrade) {
  OpenPackage(upgrade);
  const PackageFile& read = *upgrade.PackageRead;
  ExitChain& exits = upgrade.p.exits;
  for (const std::string& note : read.notes) exits.AddReport("kavro-upgrade: " + note);
  const SignatureCheck& check = read.signature;
  const std::string package = ProgramFileName(upgrade.p.program_path);
  const std::string required_by = upgrade.Options.require_signature ? "--require-signature"
                                  : read.policy_requires_signature  ? "the machine's policy"
                                                                    : "";
  const std::string refusal = SignatureRefusal(check, package, required_by);
  if (!refusal.empty()) {
    exits.AddReport("kavro-upgrade: " + refusal);
    upgrade.Terminate(check.state == SignatureState::kFailed ? kOutcomeSignatureInvalid
                                                             : kOutcomeSignatureMissing);
  }
  if (check.state == SignatureState::kUnsigned) {
    exits.AddReport("kavro-upgrade: note: " + package + " is unsigned (no " +
                    VisibleText(check.file) + ")");
  }
}

}  // namespace kavro
