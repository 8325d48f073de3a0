// The images' digest from libcrypto, which the program links for TLS anyway.
#include "package/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "platform/crypto/crypto_library.h"

namespace kavro {

Sha256::Sha256() {
  InitCryptoLibrary();
  context_ = EVP_MD_CTX_new();
  // The digest is built into the library: nothing is loaded, and only a
  // failure to get memory can stop it.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::Update(const uint8_t* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(context_, data, size);
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return digest;
}

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : Finish()) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace kavro
