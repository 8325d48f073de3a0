// What the fuzz bodies share: how a run ends, a phase run to its end, and the
// fuzzer's bytes read in turn.
#ifndef KAVRO_FUZZ_BODY_SUPPORT_H_
#define KAVRO_FUZZ_BODY_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_bodies.h"
#include "platform/process/process.h"
#include "status/status.h"

namespace kavro::fuzzing {

inline constexpr int kFirstIoFailure = kIoReadPastEnd;
inline constexpr int kLastIoFailure = kIoOutOfMemory;

inline bool IsIoFailure(int status) {
  return status >= kFirstIoFailure && status <= kLastIoFailure;
}

inline std::string Ending(const std::optional<int>& status) {
  if (!status) return "returned";
  return (IsIoFailure(*status) ? "failure " : "outcome ") + std::to_string(*status);
}

inline FuzzRun Broke(std::string violation, std::string ending = {}) {
  return {std::move(violation), std::move(ending)};
}

// Runs one phase; a fake that finds itself misused (or a watch that sees a
// wait overrun its timer) throws, and that is a broken promise too.
template <typename Body>
std::optional<int> RunPhase(Body&& body, std::string& violation) {
  try {
    body();
  } catch (const Termination& end) {
    return end.status;
  } catch (const std::exception& e) {
    violation = std::string("threw: ") + e.what();
  }
  return std::nullopt;
}

// The fuzzer's bytes, taken in order; past the end every byte reads 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t count) {
    count = std::min(count, size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }
  /// Leaves only the first |count| unread bytes readable and gives the rest.
  std::string Tail(size_t count) {
    count = std::min(count, size_ - at_);
    size_ -= count;
    return std::string(reinterpret_cast<const char*>(data_ + size_), count);
  }
  size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace kavro::fuzzing

#endif  // KAVRO_FUZZ_BODY_SUPPORT_H_
