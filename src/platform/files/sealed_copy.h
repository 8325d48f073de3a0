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
#include "platform/result.h"

namespace kavro {

struct SealedCopy {
  std::unique_ptr<File> file;  // the copy, read-only, positioned at its start
  int fd = -1;                 // its descriptor, which |file| owns (for a mapping)
  int64_t size = 0;            // the bytes copied
};

/// Reads |source| from its start to its end once and copies it into memory
/// of this process that is then sealed against every write, growth and
/// shrinking (memfd_create, F_ADD_SEALS); |each_block| sees every block
/// copied, in order. Fails with EFBIG when the file holds more than |limit|
/// bytes, and with the read's or the copy's own error, and with EINTR as
/// soon as a signal that ends the run has come (PendingSignal), between two
/// blocks. A failure names the call ("read", "memfd_create") and the
/// system's error; its subject is the caller's to name. The copy is freed
/// with the File.
Result<SealedCopy> MakeSealedCopy(File& source, int64_t limit,
                                  const std::function<void(const uint8_t*, size_t)>& each_block);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_SEALED_COPY_H_
