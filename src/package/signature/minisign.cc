// Reads minisign's key and signature files by their published layout and
// leaves every cryptographic step to libcrypto, set up without its
// configuration file: nothing in the environment or in /etc/ssl changes what
// a signature check does.
#include "package/signature/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "platform/crypto/crypto_library.h"

namespace kavro {

namespace {

// Both prefixes end in a space, and the parsers compare them in full, so a line that stops at the
// colon is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Decodes |text| only where it is base64 exactly as an encoder writes it
// (padding included, no blanks), so that no two texts read as one signature.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // Four characters carry three bytes, so another length cannot be whole base64. The cap leaves
  // ample room for the longest value read here, a 74-byte signature in 100 characters, and keeps
  // the casts to int in range.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts each '=' as a zero byte in its result. The 88 characters of a 64-byte
  // signature decode to 66 bytes, and the two '=' at the end take off the surplus.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<size_t>(decoded) - padding);
  // Encoding the bytes again exposes what the decoder lets pass. "QR==" decodes to the same byte
  // 0x41 as "QQ==" but comes back as "QQ==", so it is refused. The extra element holds the NUL
  // that EVP_EncodeBlock writes, which also ends the view compared below.
  std::vector<char> again(text.size() + 1);
  EVP_EncodeBlock(reinterpret_cast<uint8_t*>(again.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  if (std::string_view(again.data()) != text) return std::nullopt;
  return bytes;
}

// The lines of |text|, each without its LF or CR LF; a last line without an
// end counts too.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into the caller's text and must not outlive it. Empty text gives no line at
  // all, so a caller has to rule that out before it looks at the first one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string LineName(size_t index) { return "line " + std::to_string(index + 1); }

// The digest type stays null because Ed25519 does its own hashing and takes the message in a
// single call. Only a return of 1 counts as good: 0 and negative values, as well as a failed
// allocation, all end as false.
bool Ed25519Verifies(const std::array<uint8_t, 32>& key, const uint8_t* signature,
                     const uint8_t* message, size_t size) {
  InitCryptoLibrary();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool good = context != nullptr &&
                    EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(context, signature, 64, message, size) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return good;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Starts at the last stored byte, the most significant one: 5B C0 F3 0A 61 8C 44 7D prints as
  // 7D448C610AF3C05B.
  for (size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xF];
  }
  return text;
}

std::optional<KeyId> ParseKeyIdText(std::string_view text) {
  // Sixteen digits fill the 64-bit value exactly; a seventeenth would push the first one out
  // unnoticed.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  KeyId id{};
  // Lowest byte first, the reverse of KeyIdText: "1F" gives 1F followed by seven zero bytes.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(value >> (8 * i));
  return id;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  if (lines.empty()) return Failure::Found("empty");
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
    return Failure::Found("line 1 is not an \"untrusted comment: \" line");
  }
  if (lines.size() < 2) return Failure::Found("cut short after its comment line");
  // Blank lines after the key are tolerated, but even a single space counts as content.
  for (size_t i = 2; i < lines.size(); ++i) {
    if (!lines[i].empty()) return Failure::Found(LineName(i) + " follows the key");
  }
  std::optional<std::vector<uint8_t>> bytes = DecodeBase64(lines[1]);
  if (!bytes) return Failure::Found("line 2 is not base64");
  // 42 is 2 letters, 8 id bytes and 32 key bytes. The fixed offsets below rely on this check.
  if (bytes->size() != 42)
    return Failure::Found("line 2 is not a key (" + std::to_string(bytes->size()) +
                          " bytes, not 42)");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return Failure::Found("line 2 is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Result<Signature> ParseSignature(std::string_view text) {
  if (text.empty()) return Failure::Found("empty");
  if (text.size() > kMaxSignatureFileSize) {
    return Failure::Found("longer than " + std::to_string(kMaxSignatureFileSize) + " bytes");
  }
  if (text.find('\0') != std::string_view::npos)
    return Failure::Found("not text (it holds a NUL byte)");
  // The text is not empty here, so there is at least one line and lines[0] exists.
  std::vector<std::string_view> lines = Lines(text);
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
    return Failure::Found("line 1 is not an \"untrusted comment: \" line");
  }
  if (lines.size() < 4) {
    return Failure::Found("cut short after " + std::to_string(lines.size()) + " of its 4 lines");
  }
  for (size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return Failure::Found(LineName(i) + " follows the global signature");
  }
  Signature signature;
  std::optional<std::vector<uint8_t>> first = DecodeBase64(lines[1]);
  if (!first) return Failure::Found("line 2 is not base64");
  // 2 algorithm letters, 8 id bytes and 64 signature bytes; the copies below start at offsets 2
  // and 10.
  if (first->size() != 74) {
    return Failure::Found("line 2 is not a signature (" + std::to_string(first->size()) +
                          " bytes, not 74)");
  }
  const uint8_t a = (*first)[0], b = (*first)[1];
  if (a != 'E' || (b != 'D' && b != 'd')) {
    return Failure::Found("line 2 is no Ed25519 signature (the algorithm is neither ED nor Ed)");
  }
  // Decides what the caller must hand to VerifySignature as the message: the 64-byte digest if
  // set, the file's bytes if not.
  signature.prehashed = b == 'D';
  std::memcpy(signature.key_id.data(), first->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), first->data() + 10, signature.signature.size());
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return Failure::Found("line 3 is not a \"trusted comment: \" line");
  }
  // Copied, since the lines are only views of the text. These exact bytes go into the global
  // check, without the prefix or the line end.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::optional<std::vector<uint8_t>> global = DecodeBase64(lines[3]);
  if (!global) return Failure::Found("line 4 is not base64");
  if (global->size() != 64) {
    return Failure::Found("line 4 is not a signature (" + std::to_string(global->size()) +
                          " bytes, not 64)");
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// Owns both libcrypto objects, so they are released together with the hash object.
struct Blake2b512::State {
  EVP_MD_CTX* context = nullptr;
  EVP_MD* md = nullptr;
  ~State() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
  }
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  InitCryptoLibrary();
  state_->md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  state_->context = EVP_MD_CTX_new();
  // Without the digest the result is all zero bytes, which no signature covers.
  if (state_->md != nullptr && state_->context != nullptr &&
      EVP_DigestInit_ex(state_->context, state_->md, nullptr) != 1) {
    // A null context is what Update and Finish test before they touch libcrypto.
    EVP_MD_CTX_free(state_->context);
    state_->context = nullptr;
  }
}

// Defined here, where State is complete, because the unique_ptr has to delete it.
Blake2b512::~Blake2b512() = default;

void Blake2b512::Update(const uint8_t* data, size_t size) {
  if (state_->context != nullptr && size > 0) EVP_DigestUpdate(state_->context, data, size);
}

std::array<uint8_t, 64> Blake2b512::Finish() {
  std::array<uint8_t, 64> digest{};
  unsigned int length = 0;
  if (state_->context != nullptr) EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  // The length stays 0 when the final step did not run, so a digest that is not whole is never
  // handed out in part.
  if (length != digest.size()) digest.fill(0);
  EVP_MD_CTX_free(state_->context);
  // Update does nothing from here on, a second Finish gives zeros, and State's destructor does not
  // free the context again.
  state_->context = nullptr;
  return digest;
}

std::string VerifySignature(const Signature& signature, const PublicKey& key,
                            const uint8_t* message, size_t size) {
  // Compared first, so that a signature by another key is reported as such and not as a changed
  // file.
  if (signature.key_id != key.id) {
    return "it was made with key " + KeyIdText(signature.key_id) + ", not with key " +
           KeyIdText(key.id);
  }
  if (!Ed25519Verifies(key.key, signature.signature.data(), message, size)) {
    return "the file does not match its signature";
  }
  // The global signature covers the 64 signature bytes directly followed by the comment, which
  // ties the comment to this one signature. A 10-character comment makes a 74-byte message.
  std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!Ed25519Verifies(key.key, signature.global_signature.data(), signed_comment.data(),
                       signed_comment.size())) {
    return "the trusted comment does not match its signature";
  }
  // Empty means that all checks passed; CopyAndVerify sets kVerified only on this result.
  return "";
}

}  // namespace kavro
