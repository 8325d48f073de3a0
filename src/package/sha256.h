// SHA-256 of the images a program file carries, so that a support person can
// tell two firmware files apart without running an upgrade.
#ifndef KAVRO_PACKAGE_SHA256_H_
#define KAVRO_PACKAGE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

/// SHA-256 (FIPS 180-4) fed in pieces of any size.
class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t size);
  /// The digest of everything fed; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();
  /// The digest as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes fed
};

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SHA256_H_
