// One read of the package file serves the signature check and everything
// after it: the check runs over the bytes of a sealed copy, and the copy is
// what the header reader and the extraction read.
#include "package/signature/package_signature.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "package/package_format.h"
#include "package/signature/minisign.h"
#include "platform/files/sealed_copy.h"
#include "platform/process/memory_room.h"
#include "platform/text.h"

namespace kavro {

namespace {

std::string SystemError(const std::string& call, const std::string& subject, int error) {
  return call + "(" + subject + "): " + ErrorText(error);
}

// Why a file of the package could not be opened, naming it as |shown|.
std::string OpenFailureText(const Failure& failed, const std::string& shown) {
  return failed.call.empty() ? VisibleText(failed.reason)
                             : SystemError(failed.call, shown, failed.error);
}

// The signature file's text, or why it cannot be read; |absent| when there
// is none.
std::string ReadSignatureText(FileSystem& files, const std::string& path, bool& absent,
                              std::string& text) {
  absent = path.empty();
  if (absent) return "";
  const std::string shown = VisibleText(path);
  OpenedFile opened = files.OpenRead(path);
  if (!opened) {
    if (opened.failure().error == ENOENT) {
      absent = true;
      return "";
    }
    return "it cannot be read: " + OpenFailureText(opened.failure(), shown);
  }
  // One byte beyond the limit tells a file that is too long.
  text.resize(kMaxSignatureFileSize + 1);
  size_t done = 0;
  while (done < text.size()) {
    Result<int64_t> got = (*opened)->Read(text.data() + done, text.size() - done);
    if (!got) return "it cannot be read: " + SystemError("read", shown, got.failure().error);
    if (*got == 0) break;
    done += static_cast<size_t>(*got);
  }
  text.resize(done);
  return "";
}

// Where the package of |file| ends by its headers: the executable image,
// the package header and both images; -1 where the headers cannot tell (a
// file that ends inside them, or a read that fails).
int64_t PackageExtent(File& file) {
  ImageEndResult image = FindImageEnd(file, "");
  if (image.failure || image.image_end < 0) return -1;
  if (!file.Seek(image.image_end).ok()) return -1;
  uint8_t bytes[kPackageHeaderLength] = {};
  Result<int64_t> got = ReadUpTo(file, bytes, sizeof bytes);
  if (!got || *got != kPackageHeaderLength) return -1;
  const PackageHeader header = ParsePackageHeader(bytes);
  return image.image_end + kPackageHeaderLength + int64_t{header.loader_size} +
         int64_t{header.flash_size};
}

// The package refused with |status| and |text|; its file is closed.
PackageFile Refuse(PackageFile& package, const Status& status, std::string text) {
  package.file.reset();
  package.failure = &status;
  package.failure_text = std::move(text);
  return std::move(package);
}

// The package whose sealed copy could not be made, for |failed|: a file too
// large for a package fails its check; a read, or the copy, ends the run.
PackageFile CopyFailed(PackageFile package, const Failure& failed, const std::string& shown) {
  if (failed.error == EFBIG) {
    package.signature.reason = "the package file is larger than " +
                               std::to_string(kMaxPackageFileSize) +
                               " bytes, more than a package can be";
    return package;
  }
  const bool in_copy = failed.call != "read";
  const bool memory = in_copy && (failed.error == ENOMEM || failed.error == ENOSPC);
  return Refuse(
      package,
      memory    ? kIoOutOfMemory
      : in_copy ? kIoOpenFailed
                : kIoReadFailed,
      SystemError(failed.call, in_copy ? "a private copy of " + shown : shown, failed.error));
}

// Copies the open package into a sealed copy, hashing it on the way, and
// verifies |signature| over it with |key|; the copy replaces the file.
PackageFile CopyAndVerify(PackageFile package, const Signature& signature, const TrustedKey& key,
                          const std::string& shown) {
  SignatureCheck& check = package.signature;
  auto fail = [&package](const Status& status, std::string text) {
    return Refuse(package, status, std::move(text));
  };
  // Nothing is copied of a file longer than its package: the bytes past the
  // flash code are never read by a run, and a file any size could otherwise
  // be made to fill this process's memory with a signature copied from any
  // signed package.
  Result<int64_t> size = package.file->Size();
  if (!size) return fail(kIoSeekFailed, SystemError("fstat", shown, size.failure().error));
  const int64_t extent = PackageExtent(*package.file);
  if (extent >= 0 && *size > extent) {
    check.reason = "the file is " + std::to_string(*size) + " bytes long, longer than the " +
                   std::to_string(extent) +
                   " bytes its package header gives; it was not read further";
    return package;
  }
  if (*size > kMaxPackageFileSize) {
    check.reason = "the package file is larger than " + std::to_string(kMaxPackageFileSize) +
                   " bytes, more than a package can be";
    return package;
  }
  // The copy is the package's size in memory, and the legacy form maps it
  // too: where a limit leaves no room for that, the run ends with a report
  // now, not in the kernel's out-of-memory killer halfway through.
  const bool prehashed = signature.prehashed;
  const std::string short_of = MemoryShortfall(*size, prehashed ? 0 : *size);
  if (!short_of.empty()) {
    return fail(kIoOutOfMemory, "too little memory for a private copy of " + shown + " (" +
                                    MemoryAmountText(*size) + "): " + short_of);
  }

  // The one read of the package: hashed on its way into the sealed copy
  // (the legacy form, which signs the file itself, is verified over the
  // copy afterwards).
  Blake2b512 hash;
  Result<SealedCopy> made =
      MakeSealedCopy(*package.file, kMaxPackageFileSize, [&](const uint8_t* data, size_t length) {
        if (prehashed) hash.Update(data, length);
      });
  if (!made) return CopyFailed(std::move(package), made.failure(), shown);
  SealedCopy& copy = *made;
  package.file = std::move(copy.file);
  std::string wrong;
  if (prehashed) {
    std::array<uint8_t, 64> digest = hash.Finish();
    wrong = VerifySignature(signature, key.key, digest.data(), digest.size());
  } else {
    // A read-only view of the sealed copy: the file is never held twice.
    const size_t length = static_cast<size_t>(copy.size);
    void* view = length == 0 ? nullptr : mmap(nullptr, length, PROT_READ, MAP_SHARED, copy.fd, 0);
    if (view == MAP_FAILED) {
      const int error = errno;
      return fail(error == ENOMEM ? kIoOutOfMemory : kIoReadFailed,
                  SystemError("mmap", "a private copy of " + shown, error));
    }
    static const uint8_t kNothing = 0;
    wrong =
        VerifySignature(signature, key.key,
                        view == nullptr ? &kNothing : static_cast<const uint8_t*>(view), length);
    if (view != nullptr) munmap(view, length);
  }
  if (!wrong.empty()) {
    check.reason = wrong;
    return package;
  }
  check.state = SignatureState::kVerified;
  check.key_file = key.file;
  return package;
}

}  // namespace

std::string SignatureFileFor(const std::string& package_path) {
  std::string path = package_path;
  if (path.rfind("/proc/", 0) == 0) {
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0 && static_cast<size_t>(length) < sizeof target) path.assign(target, length);
  }
  // A descriptor's name (/dev/stdin, /dev/fd/N) stands for the file it has
  // open: the signature lies beside that file, and a pipe or a device has
  // none beside it.
  if (path == "/dev/stdin" || path.rfind("/dev/fd/", 0) == 0) {
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return "";
    }
    path = resolved;
  }
  return path + ".minisig";
}

PackageFile OpenPackageFile(FileSystem& files, const std::string& path, const std::string& shown,
                            const TrustFolders& folders, uid_t caller) {
  PackageFile package;
  SignatureCheck& check = package.signature;
  check.file = SignatureFileFor(path);

  OpenedFile opened = files.OpenRead(path);
  if (!opened) return Refuse(package, kIoOpenFailed, OpenFailureText(opened.failure(), shown));
  package.file = std::move(*opened);

  bool absent = false;
  std::string text;
  std::string unreadable = ReadSignatureText(files, check.file, absent, text);
  // Everything is read, for an unsigned package too: settings that cannot
  // be read as meant stop every run.
  TrustStore store = LoadTrustStore(folders, caller);
  package.notes = store.notes;
  package.trust_invalid = store.invalid;
  package.policy_requires_signature = store.require_signature;
  if (absent) return package;

  check.state = SignatureState::kFailed;
  if (!unreadable.empty()) {
    check.reason = unreadable;
    return package;
  }
  Result<Signature> signature = ParseSignature(text);
  if (!signature) {
    check.reason = "it is no minisign signature: " + signature.failure().reason;
    return package;
  }
  check.key_id = KeyIdText(signature->key_id);
  check.trusted_comment = signature->trusted_comment;
  KeyChoice key = FindTrustedKey(store, signature->key_id);
  if (key.key == nullptr) {
    check.reason = key.refusal;
    return package;
  }
  return CopyAndVerify(std::move(package), *signature, *key.key, shown);
}

std::string NoSignatureText(const SignatureCheck& check) {
  if (check.file.empty()) return "a pipe or device has no signature file beside it";
  return "no " + VisibleText(check.file);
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
  return shown + " is unsigned (" + NoSignatureText(check) + "), and " + required_by +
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
  // The key is named only when the signature file could be parsed: ", signature not verified (key
  // 7D448C610AF3C05B: the file does not match its signature)".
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
    line("Signature:", "none (" + NoSignatureText(check) + ")");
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
