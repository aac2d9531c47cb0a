#include <malloc.h>

#include "platform/memory.hpp"

namespace velkora::platform {

// The Windows heap already takes large blocks from the system and gives them back.
void returnLargeBlocksToSystem() {}

void releaseFreeMemory() { _heapmin(); }

}  // namespace velkora::platform
