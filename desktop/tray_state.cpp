#include "desktop/tray_state.hpp"

#include <utility>

namespace velkora {
namespace {
// Written before the window thread first reads it, then only read.
std::function<bool()> g_source;
}  // namespace

void setTrayConnectedSource(std::function<bool()> source) { g_source = std::move(source); }

bool trayConnected() { return g_source && g_source(); }

}  // namespace velkora
