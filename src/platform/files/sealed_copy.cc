// The copy lives in an anonymous memory file: it has no name another
// process could open for writing, and its seals refuse writes even through
// this process's own descriptor.
#include "platform/files/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process/process.h"

namespace kavro {

Result<SealedCopy> MakeSealedCopy(File& source, int64_t limit,
                                  const std::function<void(const uint8_t*, size_t)>& each_block) {
  SealedCopy result;
  auto fail = [](int error, const char* call) { return Failure::OfCall(call, {}, error); };
  Result<int64_t> at = source.Seek(0);
  if (!at) return fail(at.failure().error, "lseek");
  const int fd = memfd_create("kavro-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(errno, "memfd_create");
  result.file = FileOnDescriptor(fd);
  result.fd = fd;
  std::vector<uint8_t> block(1 << 16);
  int64_t copied = 0;
  for (;;) {
    // A large package takes seconds to copy: a signal ends the copy at once.
    if (PendingSignal() != 0) return fail(EINTR, "read");
    Result<int64_t> got = source.Read(block.data(), block.size());
    if (!got) return fail(got.failure().error, "read");
    if (*got == 0) break;
    copied += *got;
    if (copied > limit) return fail(EFBIG, "read");
    each_block(block.data(), static_cast<size_t>(*got));
    Result<void> put = result.file->Write(block.data(), static_cast<size_t>(*got));
    if (!put) return fail(put.failure().error != 0 ? put.failure().error : ENOSPC, "write");
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return fail(errno, "fcntl(F_ADD_SEALS)");
  }
  at = result.file->Seek(0);
  if (!at) return fail(at.failure().error, "lseek");
  result.size = copied;
  return result;
}

}  // namespace kavro
