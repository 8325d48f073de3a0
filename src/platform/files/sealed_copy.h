// A private copy of a file that nobody can change once it is made, so that
// what was checked is what is used, whoever can write the original.
#ifndef KAVRO_PLATFORM_FILES_SEALED_COPY_H_
#define KAVRO_PLATFORM_FILES_SEALED_COPY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/files/file_system.h"

namespace kavro {

struct SealedCopyResult {
  std::unique_ptr<File> file;  // the copy, read-only, positioned at its start
  int fd = -1;                 // its descriptor, which |file| owns (for a mapping)
  int64_t size = 0;            // the bytes copied
  int error = 0;               // the system's reason when |file| is empty
  std::string failed_call;     // e.g. "read" or "memfd_create"
};

/// Reads |source| from its start to its end once and copies it into memory
/// of this process that is then sealed against every write, growth and
/// shrinking (memfd_create, F_ADD_SEALS); |each_block| sees every block
/// copied, in order. Fails with EFBIG when the file holds more than |limit|
/// bytes, and with the read's or the copy's own error, and with EINTR as
/// soon as a signal that ends the run has come (PendingSignal), between two
/// blocks. The copy is freed with the File.
SealedCopyResult MakeSealedCopy(File& source, int64_t limit,
                                const std::function<void(const uint8_t*, size_t)>& each_block);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_SEALED_COPY_H_
