/*
 * Keeps proxy settings in the fields of an in-memory store, behind the same session interface as
 * the registry. Opening a session yields a key that refers back to the store, so a write lands
 * there at once, with no commit step, and later sessions see it. The store must outlive its keys.
 * Flags in the store make opening, reading or writing fail on demand.
 */
#include "desktop/proxy_store.hpp"

namespace velkora {
namespace {

class MemoryKey final : public ProxyKey {
public:
    MemoryKey(MemoryProxyStore& store, ProxyStore::Access access) : store_(store), access_(access) {}

    std::optional<std::uint32_t> readEnable() override { return readable() ? store_.enable : std::nullopt; }
    std::optional<std::string> readServer() override { return readable() ? store_.server : std::nullopt; }
    std::optional<std::string> readOverride() override { return readable() ? store_.override : std::nullopt; }

    std::expected<void, std::string> writeEnable(std::uint32_t value) override {
        // Counted before the failure flag is tested, so a refused write raises the counter too,
        // while the stored value stays as it was.
        ++store_.writes;
        if (store_.failEnableWrite) return std::unexpected(std::string("Access is denied."));
        store_.enable = value;
        return {};
    }
    std::expected<void, std::string> writeServer(std::string_view value) override {
        ++store_.writes;
        if (store_.failServerWrite) return std::unexpected(std::string("Access is denied."));
        store_.server = std::string(value);
        return {};
    }
    std::expected<void, std::string> writeOverride(std::string_view value) override {
        ++store_.writes;
        if (store_.failOverrideWrite) return std::unexpected(std::string("Access is denied."));
        store_.override = std::string(value);
        return {};
    }
    std::expected<void, std::string> deleteServer() override {
        // Counts even when the value is already absent; no flag makes a deletion fail.
        ++store_.writes;
        store_.server.reset();
        return {};
    }
    std::expected<void, std::string> deleteOverride() override {
        ++store_.writes;
        store_.override.reset();
        return {};
    }

private:
    // A session opened for setting only cannot read, as with the registry.
    bool readable() const { return access_ == ProxyStore::Access::QueryAndSet && !store_.unreadable; }

    MemoryProxyStore& store_;
    ProxyStore::Access access_;
};

}  // namespace

std::expected<std::unique_ptr<ProxyKey>, std::string> MemoryProxyStore::open(Access access) {
    // Refused openings count as well.
    ++opens;
    if (failOpen) return std::unexpected(std::string("Access is denied."));
    return std::make_unique<MemoryKey>(*this, access);
}

}  // namespace velkora
