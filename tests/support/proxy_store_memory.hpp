#pragma once
// The proxy settings kept in memory, for tests of the switch and of the controller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/proxy_store.hpp"
#include "desktop/system_proxy.hpp"

namespace velkora {

// An in-memory store for tests: values as plain fields, with switches to make
// opening or single writes fail.
class MemoryProxyStore final : public ProxyStore {
public:
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    std::optional<std::string> override;
    std::optional<std::string> automatic;  // an automatic-configuration address, which the switch suspends
    bool failOpen = false;
    bool failServerWrite = false;
    bool failOverrideWrite = false;
    bool failEnableWrite = false;
    bool failSnapshotWrite = false;  // a readable snapshot is refused, nothing written
    bool unreadable = false;  // every read reports a missing value
    int opens = 0;
    int refreshes = 0;
    int writes = 0;  // writes and deletes that changed something or were attempted
    // Called before every write or delete with the value's name ("enable", "server",
    // "override", "automatic"), so a test can act in the middle of a switch.
    std::function<void(std::string_view)> beforeWrite;

    std::expected<std::unique_ptr<ProxyKey>, std::string> open(Access access) override;
    void refresh() override { ++refreshes; }
    std::string bypassList() override { return bypass; }
    std::string bypass = std::string(kProxyBypass);
};

}  // namespace velkora
