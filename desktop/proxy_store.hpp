#pragma once
// The per-user proxy settings as three values, the way Windows keeps them:
// enable (a number), server ("host:port") and override (patterns joined by ";").
// The registry implements this on Windows, GSettings on Linux, memory in tests.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// One opened session on the settings; closed (and flushed) when destroyed.
class ProxyKey {
public:
    virtual ~ProxyKey() = default;
    // nullopt when the value is missing or unreadable (not an integer, not a string).
    virtual std::optional<std::uint32_t> readEnable() = 0;
    virtual std::optional<std::string> readServer() = 0;
    virtual std::optional<std::string> readOverride() = 0;
    virtual std::expected<void, std::string> writeEnable(std::uint32_t value) = 0;
    virtual std::expected<void, std::string> writeServer(std::string_view value) = 0;
    virtual std::expected<void, std::string> writeOverride(std::string_view value) = 0;
    virtual std::expected<void, std::string> deleteServer() = 0;
    virtual std::expected<void, std::string> deleteOverride() = 0;

    // Everything of the user's set-up that a switch changes, exactly as stored (which
    // values are set at all, their types, automatic configuration), in this store's
    // own text form; nullopt when it cannot be read.
    virtual std::optional<std::string> snapshot() = 0;
    // Whether the text is a snapshot of this store, which restoreSnapshot would write.
    virtual bool snapshotReadable(std::string_view text) = 0;
    // Puts such a snapshot back exactly. A text that is not one of this store's is
    // an error and changes nothing; so is a write that the store refuses.
    virtual std::expected<void, std::string> restoreSnapshot(std::string_view text) = 0;
    // Turns off what would send traffic around a manual proxy (automatic
    // configuration); a snapshot taken before keeps it for the restore.
    virtual void suspendAutomatic() = 0;
};

class ProxyStore {
public:
    // What a session may do: switching reads the old values first, restoring only writes.
    enum class Access { QueryAndSet, SetOnly };

    virtual ~ProxyStore() = default;
    // The error is the system's own text (for example access denied).
    virtual std::expected<std::unique_ptr<ProxyKey>, std::string> open(Access access) = 0;
    // Tells running programs that the settings changed; results are ignored.
    virtual void refresh() = 0;
    // What a switch writes as the override: loopback, the private ranges and local
    // names, in the form the readers of this store understand.
    virtual std::string bypassList() = 0;

    // The program is on its way out (restoreProxyForExit): no switch through this
    // store may start any more.
    void refuseSwitches() { closing_ = true; }
    bool refusesSwitches() const { return closing_; }

private:
    std::atomic<bool> closing_{false};
};

// The store of this operating system; lives for the whole process.
// proxy_store_win.cpp / proxy_store_linux.cpp implement it.
ProxyStore& systemProxyStore();

}  // namespace velkora
