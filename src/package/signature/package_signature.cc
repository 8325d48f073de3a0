// One read of the package file serves the signature check and everything
// after it: the check runs over the bytes of a sealed copy, and the copy is
// what the header reader and the extraction read.
#include "package/signature/package_signature.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "package/signature/minisign.h"
#include "platform/files/sealed_copy.h"
#include "platform/text.h"

namespace kavro {

namespace {

std::string SystemError(const std::string& call, const std::string& subject, int error) {
  return call + "(" + subject + "): " + ErrorText(error);
}

// The signature file's text, or why it cannot be read; |absent| when there
// is none.
std::string ReadSignatureText(FileSystem& files, const std::string& path, bool& absent,
                              std::string& text) {
  absent = false;
  const std::string shown = VisibleText(path);
  OpenResult opened = files.OpenRead(path);
  if (!opened.file) {
    if (opened.error == ENOENT) {
      absent = true;
      return "";
    }
    return "it cannot be read: " + (opened.reason.empty() ? SystemError("open", shown, opened.error)
                                                          : VisibleText(opened.reason));
  }
  // One byte beyond the limit tells a file that is too long.
  text.resize(kMaxSignatureFileSize + 1);
  size_t done = 0;
  while (done < text.size()) {
    IoResult got = opened.file->Read(text.data() + done, text.size() - done);
    if (!got.ok()) return "it cannot be read: " + SystemError("read", shown, got.error);
    if (got.value == 0) break;
    done += static_cast<size_t>(got.value);
  }
  text.resize(done);
  return "";
}

}  // namespace

std::string SignatureFileFor(const std::string& package_path) {
  std::string path = package_path;
  if (path.rfind("/proc/", 0) == 0) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0 && static_cast<size_t>(length) < sizeof target) path.assign(target, length);
  }
  return path + ".minisig";
}

PackageFile OpenPackageFile(FileSystem& files, const std::string& path, const std::string& shown,
                            const TrustFolders& folders, uid_t caller) {
  PackageFile package;
  SignatureCheck& check = package.signature;
  check.file = SignatureFileFor(path);
  auto fail = [&package](const Status& status, std::string text) {
    package.file.reset();
    package.failure = &status;
    package.failure_text = std::move(text);
    return std::move(package);
  };

  OpenResult opened = files.OpenRead(path);
  if (!opened.file) {
    return fail(kIoOpenFailed, opened.reason.empty() ? SystemError("open", shown, opened.error)
                                                     : VisibleText(opened.reason));
  }
  package.file = std::move(opened.file);

  bool absent = false;
  std::string text;
  std::string unreadable = ReadSignatureText(files, check.file, absent, text);
  TrustStore store = LoadTrustStore(folders, caller, !absent);
  package.notes = store.notes;
  package.policy_requires_signature = store.require_signature;
  if (absent) return package;

  check.state = SignatureState::kFailed;
  if (!unreadable.empty()) {
    check.reason = unreadable;
    return package;
  }
  Parsed<Signature> signature = ParseSignature(text);
  if (!signature.value) {
    check.reason = "it is no minisign signature: " + signature.error;
    return package;
  }
  check.key_id = KeyIdText(signature.value->key_id);
  check.trusted_comment = signature.value->trusted_comment;
  KeyChoice key = FindTrustedKey(store, signature.value->key_id);
  if (key.key == nullptr) {
    check.reason = key.refusal;
    return package;
  }

  // The one read of the package: hashed (or kept, for the legacy form,
  // which signs the file itself) on its way into the sealed copy.
  Blake2b512 hash;
  std::vector<uint8_t> whole;
  const bool prehashed = signature.value->prehashed;
  SealedCopyResult copy =
      MakeSealedCopy(*package.file, kMaxPackageFileSize, [&](const uint8_t* data, size_t size) {
        if (prehashed) {
          hash.Update(data, size);
        } else {
          whole.insert(whole.end(), data, data + size);
        }
      });
  if (!copy.file) {
    if (copy.error == EFBIG) {
      check.reason = "the package file is larger than " + std::to_string(kMaxPackageFileSize) +
                     " bytes, more than a package can be";
      return package;
    }
    return fail(
        copy.failed_call == "read" ? kIoReadFailed : kIoOpenFailed,
        SystemError(copy.failed_call,
                    copy.failed_call == "read" ? shown : "a private copy of " + shown, copy.error));
  }
  package.file = std::move(copy.file);
  std::array<uint8_t, 64> digest{};
  if (prehashed) digest = hash.Finish();
  std::string wrong =
      prehashed ? VerifySignature(*signature.value, key.key->key, digest.data(), digest.size())
                : VerifySignature(*signature.value, key.key->key, whole.data(), whole.size());
  if (!wrong.empty()) {
    check.reason = wrong;
    return package;
  }
  check.state = SignatureState::kVerified;
  check.key_file = key.key->file;
  return package;
}

std::string SignatureRefusal(const SignatureCheck& check, const std::string& shown,
                             const std::string& required_by) {
  switch (check.state) {
    case SignatureState::kVerified:
      return "";
    case SignatureState::kFailed:
      return "the signature " + VisibleText(check.file) + " of " + shown +
             (check.key_id.empty() ? "" : " (key " + check.key_id + ")") +
             " does not verify: " + VisibleText(check.reason);
    case SignatureState::kUnsigned:
      break;
  }
  if (required_by.empty()) return "";
  return shown + " is unsigned (no " + VisibleText(check.file) + "), and " + required_by +
         " requires a signature";
}

std::string SignatureVerdictSuffix(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureState::kUnsigned:
      return ", unsigned";
    case SignatureState::kVerified:
      return ", signed by " + check.key_id;
    case SignatureState::kFailed:
      break;
  }
  return ", signature not verified (" + (check.key_id.empty() ? "" : "key " + check.key_id + ": ") +
         VisibleText(check.reason) + ")";
}

std::string FormatSignature(const SignatureCheck& check) {
  std::string out;
  auto line = [&](const char* label, const std::string& text) {
    std::string padded = label;
    if (padded.size() < 16) padded.resize(16, ' ');
    out += padded + text + "\n";
  };
  if (check.state == SignatureState::kUnsigned) {
    line("Signature:", "none (no " + VisibleText(check.file) + ")");
    return out;
  }
  line("Signature:", VisibleText(check.file));
  if (!check.key_id.empty()) {
    line("  Key id:", check.key_id);
    line("  Comment:", "\"" + VisibleText(check.trusted_comment) + "\"");
  }
  line("  Verified:", check.state == SignatureState::kVerified
                          ? "yes, by the trusted key " + VisibleText(check.key_file)
                          : "no: " + VisibleText(check.reason));
  return out;
}

}  // namespace kavro
