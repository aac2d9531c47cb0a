#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.hpp"

namespace velkora::platform {

void returnLargeBlocksToSystem() {
    // Set explicitly, the threshold no longer grows after a large block is freed:
    // request bodies of a megabyte stay mapped on their own and are unmapped with them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

void dropReadOnlyPages(const void* data, std::size_t size) {
    // Only whole pages inside the range: the pages at its ends may hold other data.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace velkora::platform
