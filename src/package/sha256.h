// SHA-256 of the images a program file carries, so that a support person can
// tell two firmware files apart without running an upgrade.
#ifndef KAVRO_PACKAGE_SHA256_H_
#define KAVRO_PACKAGE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kavro {

/// SHA-256 (FIPS 180-4, libcrypto's) fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const uint8_t* data, size_t size);
  /// The digest of everything fed; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();
  /// The digest as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SHA256_H_
