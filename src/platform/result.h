// The one shape of a recoverable error: a call gives its value, or a Failure
// that says what failed (the call, its subject, the reason), as IoFailure
// does for the failures that end a run. The caller decides what a failure
// means; only Termination ends a run from below.
#ifndef KAVRO_PLATFORM_RESULT_H_
#define KAVRO_PLATFORM_RESULT_H_

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/text.h"

namespace kavro {

/// What went wrong in a call that may fail.
struct Failure {
  std::string call;     // "open", "memfd_create"; empty where no call failed (a parser)
  std::string subject;  // the file, device or text it concerns; may be empty
  std::string reason;   // the system's reason, or what was found wrong
  int error = 0;        // the system's error number; 0 where there is none
  int64_t done = 0;     // what the call got through before it failed: the bytes a write took

  /// A system call's failure: the reason is the system's text for |error|.
  static Failure OfCall(std::string call, std::string subject, int error) {
    std::string reason = ErrorText(error);
    return Failure{std::move(call), std::move(subject), std::move(reason), error};
  }
  /// What a reader found wrong with |subject|, no call involved.
  static Failure Found(std::string reason, std::string subject = {}) {
    return Failure{{}, std::move(subject), std::move(reason), 0};
  }

  /// "open(/tmp/x): No such file or directory"; "fork: ..." for a call
  /// without a subject; the reason alone without a call.
  std::string What() const {
    if (call.empty()) return reason;
    return (subject.empty() ? call : call + "(" + subject + ")") + ": " + reason;
  }
};

/// A value, or the Failure that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// What failed; empty fields while ok().
  const Failure& failure() const { return failure_; }

 private:
  std::optional<T> value_;
  Failure failure_;
};

/// A call that gives nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure)  // NOLINT(google-explicit-constructor)
      : failed_(true), failure_(std::move(failure)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { return failure_; }

 private:
  bool failed_ = false;
  Failure failure_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_RESULT_H_
