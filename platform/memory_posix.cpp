#include <malloc.h>

#include "platform/memory.hpp"

namespace velkora::platform {

void returnLargeBlocksToSystem() {
    // Set explicitly, the threshold no longer grows after a large block is freed:
    // request bodies of a megabyte stay mapped on their own and are unmapped with them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace velkora::platform
