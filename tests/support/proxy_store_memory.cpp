/*
 * Stands in for the system's proxy settings with plain fields that a test can set and inspect.
 * Each opened key works directly on its store, without a copy, so changes show at once through the
 * store and its other keys. Writes and deletes first pass through writing(), which counts them and
 * calls the test's hook, and only then change a field or report a refusal.
 */
#include <nlohmann/json.hpp>

#include "tests/support/proxy_store_memory.hpp"

namespace velkora {
namespace {

using nlohmann::json;

// A missing value becomes null, which keeps it distinct from an empty string in a snapshot.
template <class T>
json orNull(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Holds a reference to the store, which must therefore outlive the key.
class MemoryKey final : public ProxyKey {
public:
    MemoryKey(MemoryProxyStore& store, ProxyStore::Access access) : store_(store), access_(access) {}

    std::optional<std::uint32_t> readEnable() override { return readable() ? store_.enable : std::nullopt; }
    std::optional<std::string> readServer() override { return readable() ? store_.server : std::nullopt; }
    std::optional<std::string> readOverride() override { return readable() ? store_.override : std::nullopt; }

    std::expected<void, std::string> writeEnable(std::uint32_t value) override {
        // The hook runs before the failure flag is tested, so a test can set the flag there and
        // have this very write refused.
        writing("enable");
        if (store_.failEnableWrite) return denied();
        store_.enable = value;
        return {};
    }
    std::expected<void, std::string> writeServer(std::string_view value) override {
        writing("server");
        if (store_.failServerWrite) return denied();
        store_.server = std::string(value);
        return {};
    }
    std::expected<void, std::string> writeOverride(std::string_view value) override {
        writing("override");
        if (store_.failOverrideWrite) return denied();
        store_.override = std::string(value);
        return {};
    }
    // Shares failServerWrite with writeServer, so one flag refuses both.
    std::expected<void, std::string> deleteServer() override {
        writing("server");
        if (store_.failServerWrite) return denied();
        store_.server.reset();
        return {};
    }
    std::expected<void, std::string> deleteOverride() override {
        writing("override");
        if (store_.failOverrideWrite) return denied();
        store_.override.reset();
        return {};
    }

    std::optional<std::string> snapshot() override {
        if (!readable()) return std::nullopt;
        return json{{"enable", orNull(store_.enable)},
                    {"server", orNull(store_.server)},
                    {"override", orNull(store_.override)},
                    {"automatic", orNull(store_.automatic)}}
            .dump();
    }

    // Checks the text alone, so it also works on a key that cannot read. All four names must be
    // present, each null or of its type; an enable of -1 is refused because it is not unsigned.
    bool snapshotReadable(std::string_view text) override {
        auto j = json::parse(text, nullptr, false);
        auto ok = [&](const char* k, bool number) {
            return j.contains(k) && (j[k].is_null() || (number ? j[k].is_number_unsigned() : j[k].is_string()));
        };
        // is_object() comes first: damaged text parses to a discarded value, and the lookups in ok
        // need an object.
        return j.is_object() && ok("enable", true) && ok("server", false) && ok("override", false) &&
               ok("automatic", false);
    }

    std::expected<void, std::string> restoreSnapshot(std::string_view text) override {
        // Checked before anything is written, so an unusable text leaves the store as it was.
        if (!snapshotReadable(text)) return std::unexpected(std::string("not a snapshot of this store"));
        auto j = json::parse(text, nullptr, false);
        // A refused restore counts as one write, announced as "snapshot".
        if (store_.failSnapshotWrite) {
            writing("snapshot");
            return denied();
        }
        auto text_or = [&](const char* k) {
            return j[k].is_null() ? std::nullopt : std::optional<std::string>(j[k].get<std::string>());
        };
        // Each field is announced just before it is set, so the hook for "override" already sees
        // enable and server restored. This makes four writes, and the flags for single values are
        // not consulted.
        writing("enable");
        store_.enable = j["enable"].is_null() ? std::nullopt : std::optional(j["enable"].get<std::uint32_t>());
        writing("server");
        store_.server = text_or("server");
        writing("override");
        store_.override = text_or("override");
        writing("automatic");
        store_.automatic = text_or("automatic");
        return {};
    }

    void suspendAutomatic() override {
        // With nothing to suspend, no write is counted and the hook is not called.
        if (!store_.automatic) return;
        writing("automatic");
        store_.automatic.reset();
    }

private:
    // A session opened for setting only cannot read, as with the registry.
    bool readable() const { return access_ == ProxyStore::Access::QueryAndSet && !store_.unreadable; }
    void writing(std::string_view what) {
        // Counted before the hook and the refusal, so refused attempts are included.
        ++store_.writes;
        if (store_.beforeWrite) store_.beforeWrite(what);
    }
    static std::unexpected<std::string> denied() { return std::unexpected(std::string("Access is denied.")); }

    MemoryProxyStore& store_;
    ProxyStore::Access access_;
};

}  // namespace

std::expected<std::unique_ptr<ProxyKey>, std::string> MemoryProxyStore::open(Access access) {
    // Refused attempts count as well.
    ++opens;
    if (failOpen) return std::unexpected(std::string("Access is denied."));
    return std::make_unique<MemoryKey>(*this, access);
}

}  // namespace velkora
