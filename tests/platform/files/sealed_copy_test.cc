/*
 * Checks that the bytes MakeSealedCopy passes to its callback equal those it stores, that the copy
 * neither follows later changes to its source nor accepts writes, and that a source over the size
 * limit fails.
 */
#include "platform/files/sealed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kavro {
namespace {

TEST(SealedCopy, HoldsTheBytesReadOnceWhateverBecomesOfTheFile) {
  char pattern[] = "/tmp/kavro-sealed-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the unlinked file alive, so no name stays in /tmp even if an
  // assertion ends the test early.
  unlink(pattern);
  std::string bytes(200000, '\0');
  // Multiplies before shifting: i = 1 gives 7, i = 2 gives 15.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 >> 2);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::unique_ptr<File> original = FileOnDescriptor(fd);

  std::string seen;
  Result<SealedCopy> copy =
      MakeSealedCopy(*original, 1 << 20, [&](const uint8_t* data, size_t size) {
        seen.append(reinterpret_cast<const char*>(data), size);
      });
  ASSERT_TRUE(copy) << copy.failure().What();
  EXPECT_EQ(seen, bytes);

  // The original changes after the copy; the copy does not, and refuses
  // every write, even its own.
  ASSERT_EQ(pwrite(fd, "XXXX", 4, 1000), 4);
  // The spare byte lets a copy one byte too long show up in the comparison.
  std::string read_back(bytes.size() + 1, '\0');
  Result<int64_t> got = copy->file->Read(read_back.data(), read_back.size());
  ASSERT_TRUE(got) << got.failure().What();
  read_back.resize(static_cast<size_t>(*got));
  EXPECT_EQ(read_back, bytes);
  EXPECT_FALSE(copy->file->Write("Y", 1).ok());
  EXPECT_EQ(copy->file->Size().value(), static_cast<int64_t>(bytes.size()));

  // The source still holds 200000 bytes, since the pwrite replaced four in place.
  Result<SealedCopy> too_big = MakeSealedCopy(*original, 1000, [](const uint8_t*, size_t) {});
  EXPECT_FALSE(too_big);
  EXPECT_EQ(too_big.failure().error, EFBIG);
}

}  // namespace
}  // namespace kavro
