// How much more memory this process may take before a limit stops it: its
// address space limit and the free room of the memory cgroups it runs in, so
// that a large allocation can be refused with a report before it is made,
// rather than end in std::bad_alloc or the kernel's out-of-memory killer.
#ifndef KAVRO_PLATFORM_PROCESS_MEMORY_ROOM_H_
#define KAVRO_PLATFORM_PROCESS_MEMORY_ROOM_H_

#include <cstdint>
#include <string>

namespace kavro {

/// What is kept free beside every large allocation: the program's own
/// working memory.
inline constexpr int64_t kMemoryHeadroom = 16 * 1024 * 1024;

/// Whether this process can still take |memory| bytes of memory (charged to
/// its memory cgroups: anonymous memory or a memory file's pages), of which
/// |mapped| bytes are also mapped into its address space, each with
/// kMemoryHeadroom beside them. Empty when it can, or when no limit can be
/// read; otherwise the words for why not, naming the limit and the room it
/// leaves ("the memory cgroup /sys/fs/cgroup/x has 31 MiB free").
std::string MemoryShortfall(int64_t memory, int64_t mapped);

/// |bytes| for a person: "12 bytes", "310 KiB", "1.9 GiB".
std::string MemoryAmountText(int64_t bytes);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_MEMORY_ROOM_H_
