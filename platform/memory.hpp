#pragma once
// Giving memory back to the system after a burst of large requests.

namespace velkora::platform {

// Makes large blocks come straight from the system and go straight back to it when
// freed, instead of staying in the heap for whatever comes next. Called once at start.
void returnLargeBlocksToSystem();

// Hands the free parts of the heap back to the system.
void releaseFreeMemory();

}  // namespace velkora::platform
