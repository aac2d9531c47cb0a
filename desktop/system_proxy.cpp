// Placeholder until the system proxy lands: nothing is ever switched yet.
#include "desktop/system_proxy.hpp"

namespace velkora {
void restoreProxy() {}
}  // namespace velkora
