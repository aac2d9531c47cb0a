#include <windows.h>
#include <malloc.h>

#include "platform/memory.hpp"

namespace velkora::platform {

// The Windows heap already takes large blocks from the system and gives them back.
void returnLargeBlocksToSystem() {}

void releaseFreeMemory() { _heapmin(); }

// Unlocking pages that were never locked takes them out of the working set (the call then
// reports ERROR_NOT_LOCKED, which is expected); the image's pages stay in the file cache.
void dropReadOnlyPages(const void* data, std::size_t size) { VirtualUnlock(const_cast<void*>(data), size); }

}  // namespace velkora::platform
