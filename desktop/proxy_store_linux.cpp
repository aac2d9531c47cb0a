// The per-user proxy on a GNOME-style desktop: GSettings org.gnome.system.proxy.
// enable <-> mode 'manual'/'none'; server <-> the http/https/ftp/socks host and
// port ("host:port" when http and https agree and nothing else is set, otherwise
// the "http=host:port;https=..." form Windows also uses); override <-> ignore-hosts
// joined by ";". Each read has an exact inverse write, so a restore puts back what
// was read.
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/proxy_store.hpp"
#include "desktop/system_proxy.hpp"
#include "platform/text.hpp"

namespace velkora {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr std::array<const char*, 4> kProtocols = {"http", "https", "ftp", "socks"};

struct Endpoint {
    std::string host;
    int port = 0;
};

std::string endpointText(const Endpoint& e) {
    return e.port == 0 ? e.host : e.host + ":" + std::to_string(e.port);
}

std::expected<Endpoint, std::string> parseEndpoint(std::string_view address) {
    // A bare IPv6 address has colons but no port; only take a trailing number as one.
    // The host keeps its brackets: it goes back into the same text form.
    auto split = text::splitHostPort(address);
    auto digits = split ? split->port : std::string_view();
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Endpoint{std::string(address), 0};
    auto port = text::portNumber(digits);
    if (!port) return std::unexpected("invalid proxy port: " + std::string(digits));
    return Endpoint{std::string(split->host), *port};
}

// GIO's settings backends are not all safe to drive from several threads at once,
// and a connect, a disconnect and an engine's watcher may each restore or switch
// at the same moment: one session at a time in this process.
std::mutex& sessionMutex() {
    static std::mutex m;
    return m;
}

class GSettingsKey final : public ProxyKey {
public:
    explicit GSettingsKey(GSettingsSchema* schema) : session_(sessionMutex()) {
        root_ = g_settings_new_full(schema, nullptr, nullptr);
        // Delayed before the children are made, so they share its one pending change:
        // a single apply hands the main schema and every protocol to the backend
        // together, and a stop at any moment leaves the old set-up or the new one.
        g_settings_delay(root_);
        for (std::size_t i = 0; i < kProtocols.size(); ++i) children_[i] = g_settings_get_child(root_, kProtocols[i]);
        live().push_back(this);
    }
    ~GSettingsKey() override {
        apply();
        std::erase(live(), this);
        for (auto* c : children_) g_object_unref(c);
        g_object_unref(root_);
    }

    // Hands the collected writes to the backend and waits until they are stored, so
    // other programs read them as soon as we return.
    void apply() {
        g_settings_apply(root_);
        g_settings_sync();
    }

    // Sessions open in this process; refresh() applies theirs. Keys are used on one thread each.
    static std::vector<GSettingsKey*>& live() {
        static thread_local std::vector<GSettingsKey*> keys;
        return keys;
    }
    GSettingsKey(const GSettingsKey&) = delete;
    GSettingsKey& operator=(const GSettingsKey&) = delete;

    std::optional<std::uint32_t> readEnable() override {
        gchar* mode = g_settings_get_string(root_, "mode");
        std::uint32_t on = g_strcmp0(mode, "manual") == 0 ? 1 : 0;
        g_free(mode);
        return on;
    }

    std::optional<std::string> readServer() override {
        std::array<Endpoint, 4> e;
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            gchar* host = g_settings_get_string(children_[i], "host");
            e[i].host = host ? host : "";
            g_free(host);
            e[i].port = g_settings_get_int(children_[i], "port");
        }
        bool onlyHttp = !e[0].host.empty() && e[1].host == e[0].host && e[1].port == e[0].port &&
                        e[2].host.empty() && e[3].host.empty();
        if (onlyHttp) return endpointText(e[0]);
        std::string out;
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            if (e[i].host.empty()) continue;
            if (!out.empty()) out += ';';
            out += std::string(kProtocols[i]) + "=" + endpointText(e[i]);
        }
        return out;
    }

    std::optional<std::string> readOverride() override {
        gchar** hosts = g_settings_get_strv(root_, "ignore-hosts");
        std::string out;
        for (gchar** h = hosts; h && *h; ++h) {
            if (!out.empty()) out += ';';
            out += *h;
        }
        g_strfreev(hosts);
        return out;
    }

    std::expected<void, std::string> writeEnable(std::uint32_t value) override {
        return set(root_, "mode", g_variant_new_string(value ? "manual" : "none"));
    }

    std::expected<void, std::string> writeServer(std::string_view value) override {
        std::array<Endpoint, 4> e;
        if (value.find('=') == std::string_view::npos) {
            auto one = parseEndpoint(value);
            if (!one) return std::unexpected(one.error());
            e[0] = e[1] = *one;
        } else {
            while (!value.empty()) {
                auto semi = value.find(';');
                auto item = value.substr(0, semi);
                value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
                auto eq = item.find('=');
                if (eq == std::string_view::npos) continue;
                for (std::size_t i = 0; i < kProtocols.size(); ++i) {
                    if (item.substr(0, eq) != kProtocols[i]) continue;
                    auto one = parseEndpoint(item.substr(eq + 1));
                    if (!one) return std::unexpected(one.error());
                    e[i] = *one;
                }
            }
        }
        return writeEndpoints(e);
    }

    std::expected<void, std::string> writeOverride(std::string_view value) override {
        std::vector<std::string> parts;
        while (true) {
            auto semi = value.find(';');
            auto item = value.substr(0, semi);
            if (!item.empty()) parts.emplace_back(item);
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
        std::vector<const gchar*> strv;
        for (auto& p : parts) strv.push_back(p.c_str());
        strv.push_back(nullptr);
        return set(root_, "ignore-hosts", g_variant_new_strv(strv.data(), -1));
    }

    std::expected<void, std::string> deleteServer() override { return writeEndpoints({}); }

    std::expected<void, std::string> deleteOverride() override {
        return set(root_, "ignore-hosts", g_variant_new_strv(nullptr, 0));
    }

    // The keys a switch changes (and the automatic set-up it leaves aside), in the
    // main schema and each protocol: the user value in GVariant text, or null where
    // the user never set it (the default applies). Credentials are never copied.
    std::optional<std::string> snapshot() override {
        nlohmann::json all = nlohmann::json::object();
        forEachSettings([&](GSettings* s, const std::string& name) {
            nlohmann::json keys = nlohmann::json::object();
            for (auto& key : keysOf(s)) {
                GVariant* v = g_settings_get_user_value(s, key.c_str());
                if (!v) {
                    keys[key] = nullptr;
                    continue;
                }
                gchar* text = g_variant_print(v, FALSE);
                keys[key] = std::string(text);
                g_free(text);
                g_variant_unref(v);
            }
            all[name] = std::move(keys);
        });
        return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    bool snapshotReadable(std::string_view text) override {
        auto changes = parseSnapshot(text);
        if (!changes) return false;
        for (auto& c : *changes)
            if (c.value) g_variant_unref(c.value);
        return true;
    }

    std::expected<void, std::string> restoreSnapshot(std::string_view text) override {
        // Everything is parsed and found writable before anything is written: a bad
        // entry or a locked key changes nothing.
        auto changes = parseSnapshot(text);
        if (!changes) return std::unexpected(changes.error());
        std::string locked;
        for (auto& c : *changes)
            if (locked.empty() && !g_settings_is_writable(c.settings, c.key.c_str())) locked = c.key;
        for (auto& c : *changes) {
            if (locked.empty()) {
                if (c.value)
                    g_settings_set_value(c.settings, c.key.c_str(), c.value);
                else
                    g_settings_reset(c.settings, c.key.c_str());
            }
            if (c.value) g_variant_unref(c.value);
        }
        if (!locked.empty()) return notWritable(locked.c_str());
        return {};
    }

    // Mode 'manual' already sets an automatic configuration aside; its address stays.
    void suspendAutomatic() override {}

private:
    struct Change {
        GSettings* settings;
        std::string key;
        GVariant* value;  // null: back to the default; owned by the list's holder
    };

    std::expected<std::vector<Change>, std::string> parseSnapshot(std::string_view text) {
        auto all = nlohmann::json::parse(text, nullptr, false);
        if (!all.is_object()) return std::unexpected(std::string("the saved proxy set-up is not readable"));
        std::vector<Change> changes;
        std::string error;
        forEachSettings([&](GSettings* s, const std::string& name) {
            if (!error.empty() || !all.contains(name) || !all[name].is_object()) return;
            GSettingsSchema* schema = nullptr;
            g_object_get(s, "settings-schema", &schema, nullptr);
            for (auto& key : keysOf(s)) {
                if (!all[name].contains(key)) continue;
                const auto& saved = all[name][key];
                if (saved.is_null()) {
                    changes.push_back({s, key, nullptr});
                    continue;
                }
                GSettingsSchemaKey* sk = g_settings_schema_get_key(schema, key.c_str());
                GVariant* v = nullptr;
                if (saved.is_string()) {
                    auto str = saved.get<std::string>();
                    v = g_variant_parse(g_settings_schema_key_get_value_type(sk), str.c_str(), nullptr, nullptr,
                                        nullptr);
                }
                if (v && !g_settings_schema_key_range_check(sk, v)) {
                    g_variant_unref(v);
                    v = nullptr;
                }
                g_settings_schema_key_unref(sk);
                if (!v) {
                    error = "the saved value of " + name + " " + key + " is not valid";
                    break;
                }
                changes.push_back({s, key, g_variant_ref_sink(v)});
            }
            g_settings_schema_unref(schema);
        });
        if (!error.empty()) {
            for (auto& c : changes)
                if (c.value) g_variant_unref(c.value);
            return std::unexpected(error);
        }
        return changes;
    }

    template <class F>
    void forEachSettings(F&& f) {
        f(root_, std::string(kSchema));
        for (std::size_t i = 0; i < kProtocols.size(); ++i) f(children_[i], std::string(kSchema) + "." + kProtocols[i]);
    }

    std::vector<std::string> keysOf(GSettings* s) const {
        static constexpr std::array<const char*, 4> kMain = {"mode", "autoconfig-url", "ignore-hosts", "use-same-proxy"};
        static constexpr std::array<const char*, 2> kProtocol = {"host", "port"};
        GSettingsSchema* schema = nullptr;
        g_object_get(s, "settings-schema", &schema, nullptr);
        std::vector<std::string> out;
        auto take = [&](const auto& names) {
            for (const char* k : names)
                if (g_settings_schema_has_key(schema, k)) out.emplace_back(k);
        };
        if (s == root_)
            take(kMain);
        else
            take(kProtocol);
        g_settings_schema_unref(schema);
        return out;
    }

    static std::unexpected<std::string> notWritable(const char* what) {
        return std::unexpected(std::string("the proxy setting '") + what + "' is not writable");
    }

    // Writes one key (taking the floating value). The writes of a session wait for
    // its one apply, which reports nothing, so a key the backend would refuse (a
    // read-only store, a locked key) is found here, before anything is changed.
    static std::expected<void, std::string> set(GSettings* s, const char* key, GVariant* value) {
        g_variant_ref_sink(value);
        bool ok = g_settings_is_writable(s, key) && g_settings_set_value(s, key, value);
        g_variant_unref(value);
        if (!ok) return notWritable(key);
        return {};
    }

    std::expected<void, std::string> writeEndpoints(const std::array<Endpoint, 4>& e) {
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            gchar* host = g_settings_get_string(children_[i], "host");
            bool same = g_strcmp0(host, e[i].host.c_str()) == 0 && g_settings_get_int(children_[i], "port") == e[i].port;
            g_free(host);
            if (same) continue;  // leaves an unused protocol's settings as they were stored
            if (!set(children_[i], "host", g_variant_new_string(e[i].host.c_str())) ||
                !set(children_[i], "port", g_variant_new_int32(e[i].port)))
                return notWritable((std::string(kProtocols[i]) + " host").c_str());
        }
        return {};
    }

    std::unique_lock<std::mutex> session_;
    GSettings* root_ = nullptr;
    std::array<GSettings*, 4> children_{};
};

class GSettingsStore final : public ProxyStore {
public:
    std::expected<std::unique_ptr<ProxyKey>, std::string> open(Access) override {
        // g_settings_new aborts the process on a missing schema: look it up first.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
        if (!schema) return std::unexpected(std::string("the settings schema ") + kSchema + " is not installed");
        for (const char* child : kProtocols) {
            std::string name = std::string(kSchema) + "." + child;
            GSettingsSchema* sub = g_settings_schema_source_lookup(source, name.c_str(), TRUE);
            if (!sub) {
                g_settings_schema_unref(schema);
                return std::unexpected("the settings schema " + name + " is not installed");
            }
            g_settings_schema_unref(sub);
        }
        auto key = std::make_unique<GSettingsKey>(schema);
        g_settings_schema_unref(schema);
        return key;
    }

    std::string bypassList() override {
        std::string list(kGnomeProxyBypass);
        const gchar* host = g_get_host_name();
        if (host && *host && std::string_view(host) != "localhost") list += std::string(";") + host;
        return list;
    }

    // Programs watching GSettings see the change themselves; make sure it has reached
    // the backend before the caller goes on (a restore deletes its record next).
    void refresh() override {
        for (auto* key : GSettingsKey::live()) key->apply();
        g_settings_sync();
    }
};

}  // namespace

ProxyStore& systemProxyStore() {
    static GSettingsStore store;
    return store;
}

}  // namespace velkora
