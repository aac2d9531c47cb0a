#pragma once
// Giving memory back to the system after a burst of large requests.

#include <cstddef>

namespace velkora::platform {

// Makes large blocks come straight from the system and go straight back to it when
// freed, instead of staying in the heap for whatever comes next. Called once at start.
void returnLargeBlocksToSystem();

// Hands the free parts of the heap back to the system.
void releaseFreeMemory();

// Lets the pages of read-only data that the program carries (the engine payload, say) leave
// its resident memory once read; a later read brings them back from the program's file.
void dropReadOnlyPages(const void* data, std::size_t size);

}  // namespace velkora::platform
