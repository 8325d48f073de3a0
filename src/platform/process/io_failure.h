// What an I/O failure that ends the run records: its status, and what failed
// (the call, the file, the reason), kept apart so that the line on standard
// error and the report each say it without reading the other.
#ifndef KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_
#define KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_

#include <string>

#include "status/status.h"

namespace kavro {

struct IoFailure {
  const Status* status = nullptr;  // an I/O failure's row; its number is the exit status
  std::string call;                // "open", "write"; empty where no call failed
  std::string subject;             // the file or stream: the path, "standard output"
  std::string reason;              // the system's reason, or what was found

  /// "open(/tmp/x): No such file or directory"; the reason alone without a call.
  std::string What() const { return call.empty() ? reason : call + "(" + subject + "): " + reason; }
  /// What() and the status, as the line on standard error ends:
  /// "open(/tmp/x): No such file or directory (I/O failure 101)".
  std::string Line() const {
    return What() + " (I/O failure " + std::to_string(status->number) + ")";
  }
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_IO_FAILURE_H_
