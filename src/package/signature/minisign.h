// Detached signatures in minisign's format: a maker signs a packed program
// file with Debian's minisign, and a machine that holds the maker's public
// key checks it before a byte of the file goes to a modem. The arithmetic is
// libcrypto's (Ed25519, BLAKE2b-512); this file only reads the two text
// formats and says which check failed.
#ifndef KAVRO_PACKAGE_SIGNATURE_MINISIGN_H_
#define KAVRO_PACKAGE_SIGNATURE_MINISIGN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavro {

/// A key's id: 8 bytes, as stored in the key and signature files.
using KeyId = std::array<uint8_t, 8>;

/// The key id as minisign prints it, the stored bytes read as a
/// little-endian number, in 16 upper-case hex digits ("7D448C610AF3C05B"):
/// leading zeros included, which minisign leaves off.
std::string KeyIdText(const KeyId& id);
/// The id that |text| names: up to 16 hex digits in either case, leading
/// zeros written or not (KeyIdText's form or minisign's); nothing for any
/// other text.
std::optional<KeyId> ParseKeyIdText(std::string_view text);

/// A minisign public key (the second line of a .pub file).
struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

/// A detached signature (a .minisig file).
struct Signature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512; "Ed": over the file itself
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;                 // as signed, without "trusted comment: "
  std::array<uint8_t, 64> global_signature{};  // over |signature| and the trusted comment
};

/// The largest signature file read: minisign's comments are at most 8 KiB.
inline constexpr size_t kMaxSignatureFileSize = 16 * 1024;

/// Reads a public key file: an "untrusted comment: " line, then the key in
/// base64 ("Ed", the id, 32 key bytes). A line end may be LF or CR LF. A
/// failure's reason names what is wrong.
Result<PublicKey> ParsePublicKey(std::string_view text);

/// Reads a signature file: an "untrusted comment: " line, the signature in
/// base64 ("ED" or "Ed", the key id, 64 bytes), a "trusted comment: " line
/// and the global signature in base64 (64 bytes); nothing but a line end may
/// follow. The error names what is wrong ("empty", "cut short after 2 of its
/// 4 lines", "line 2 is not base64", ...).
Result<Signature> ParseSignature(std::string_view text);

/// BLAKE2b-512, fed in pieces of any size.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void Update(const uint8_t* data, size_t size);
  /// The digest of everything fed; the object is spent afterwards.
  std::array<uint8_t, 64> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Checks |signature| against |key|: the key ids agree, the signature covers
/// |message| (for a prehashed signature, |message| is the file's BLAKE2b-512;
/// otherwise the file's bytes), and the global signature covers the
/// signature and the trusted comment. Gives "" when all three hold, or the
/// first that does not, in words for a user ("the file does not match its
/// signature").
std::string VerifySignature(const Signature& signature, const PublicKey& key,
                            const uint8_t* message, size_t size);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SIGNATURE_MINISIGN_H_
