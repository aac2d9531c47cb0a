// The per-user WinINet proxy settings in the registry, and the notification that
// makes running programs read them again.
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <vector>

#include "desktop/proxy_store.hpp"
#include "desktop/system_proxy.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

using platform::toUtf8;
using platform::toWide;

constexpr const wchar_t* kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The settings dialog's own record, with the automatic-detection flag.
constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kConnectionSettings = L"DefaultConnectionSettings";
// A configuration script and automatic detection both take precedence over a manual
// proxy: left on, they would send traffic around the engine.
constexpr DWORD kFlagAutoProxyUrl = 0x04;
constexpr DWORD kFlagAutoDetect = 0x08;
// The flags are a 32-bit little-endian number in bytes 8 to 11, after two other 32-bit numbers.
constexpr std::size_t kFlagsOffset = 8;
// What a switch changes in the settings key, all kept exactly in a snapshot.
constexpr std::array<const wchar_t*, 4> kSwitchedValues = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride",
                                                           L"AutoConfigURL"};

// A registry value as stored: its type and bytes.
struct RawValue {
    // Kept beside the bytes because the bytes alone cannot tell REG_SZ from REG_EXPAND_SZ, and a
    // restore has to write back the same type.
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Asks for the size first, then fetches the data into a buffer of that size. Another program may
// change the value between the two calls, so a value that grew is tried again, three attempts in
// all.
std::optional<RawValue> readRaw(HKEY key, const wchar_t* name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        RawValue v{type, std::vector<BYTE>(size)};
        LSTATUS rc = RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
        if (rc == ERROR_MORE_DATA) continue;  // it grew in between
        if (rc != ERROR_SUCCESS) return std::nullopt;
        // The value may also have shrunk in between; the second call reports what it really wrote,
        // and the surplus zero bytes must not enter the snapshot.
        v.data.resize(size);
        return v;
    }
    return std::nullopt;
}

// Passes type and bytes on without conversion, so a text is written with exactly the terminator it
// had, or without one.
LSTATUS writeRaw(HKEY key, const wchar_t* name, const RawValue& v) {
    return RegSetValueExW(key, name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
}

// Two lowercase digits for each byte, high half first: 0x4D becomes "4d". This makes binary data
// fit into a JSON text.
std::string hex(const std::vector<BYTE>& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Accepts just what hex() produces: an odd length or an uppercase digit gives nullopt. An empty
// text is valid and gives no bytes, which is how a value with no data is kept.
std::optional<std::vector<BYTE>> unhex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<BYTE> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return out;
}

// An absent value becomes JSON null, so it stays distinct from one that exists with no data. A
// REG_DWORD of 1 becomes type 4 with data "01000000".
nlohmann::json toJson(const std::optional<RawValue>& v) {
    if (!v) return nullptr;
    return nlohmann::json{{"type", v->type}, {"data", hex(v->data)}};
}

// nullopt inside: the value was absent. An outer nullopt: not a saved value at all.
std::optional<std::optional<RawValue>> fromJson(const nlohmann::json& j) {
    if (j.is_null()) return std::optional<RawValue>();
    // The parser stores whole numbers without a sign as unsigned, so a negative or fractional type
    // is refused here.
    if (!j.is_object() || !j.contains("type") || !j["type"].is_number_unsigned() || !j.contains("data") ||
        !j["data"].is_string())
        return std::nullopt;
    auto data = unhex(j["data"].get<std::string>());
    if (!data) return std::nullopt;
    return std::optional<RawValue>(RawValue{j["type"].get<DWORD>(), std::move(*data)});
}

// Gives an empty key on failure, without the error code; callers test the key before using it.
platform::UniqueKey openConnections(REGSAM rights) {
    platform::UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, rights, key.put()) != ERROR_SUCCESS) return {};
    return key;
}

std::unexpected<std::string> failure(LSTATUS rc) { return std::unexpected(platform::systemErrorText(rc)); }

class RegistryProxyKey final : public ProxyKey {
public:
    explicit RegistryProxyKey(platform::UniqueKey key) : key_(std::move(key)) {}

    // The eight-byte buffer has room for a DWORD or a QWORD; a longer value makes the query fail
    // and reads as missing. Type and size are both checked because size alone misleads: the text
    // "1" with its terminator also takes four bytes.
    std::optional<std::uint32_t> readEnable() override {
        DWORD type = 0;
        unsigned long long value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExW(key_.get(), L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        if (type == REG_DWORD && size == 4) return static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
        // A QWORD that does not fit in 32 bits reads as missing instead of being cut down to its
        // lower half.
        if (type == REG_QWORD && size == 8 && value <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    std::optional<std::string> readServer() override { return readString(L"ProxyServer"); }
    std::optional<std::string> readOverride() override { return readString(L"ProxyOverride"); }

    std::expected<void, std::string> writeEnable(std::uint32_t value) override {
        // Stored as REG_DWORD whatever type was there before; the earlier type can come back only
        // through restoreSnapshot().
        DWORD v = value;
        LSTATUS rc = RegSetValueExW(key_.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        if (rc != ERROR_SUCCESS) return failure(rc);
        return {};
    }
    std::expected<void, std::string> writeServer(std::string_view value) override {
        return writeString(L"ProxyServer", value);
    }
    std::expected<void, std::string> writeOverride(std::string_view value) override {
        return writeString(L"ProxyOverride", value);
    }
    std::expected<void, std::string> deleteServer() override { return deleteValue(L"ProxyServer"); }
    std::expected<void, std::string> deleteOverride() override { return deleteValue(L"ProxyOverride"); }

    // Saves the four switched values and the connection record as one JSON object, each under its
    // registry name. It has to run before the writes and suspendAutomatic(), or it would record
    // the changed values instead of the user's. The record lives in a different key, so it needs a
    // handle of its own; if that key cannot be opened, its entry is null.
    std::optional<std::string> snapshot() override {
        nlohmann::json j = nlohmann::json::object();
        for (const wchar_t* name : kSwitchedValues) j[platform::toUtf8(name)] = toJson(readRaw(key_.get(), name));
        auto connections = openConnections(KEY_QUERY_VALUE);
        j[platform::toUtf8(kConnectionSettings)] =
            connections ? toJson(readRaw(connections.get(), kConnectionSettings)) : nlohmann::json(nullptr);
        return j.dump();
    }

    // Runs the same parser as restoreSnapshot(), so a text accepted here will not be turned down
    // there for its form.
    bool snapshotReadable(std::string_view text) override { return parseSnapshot(text).has_value(); }

    std::expected<void, std::string> restoreSnapshot(std::string_view text) override {
        // All parsed before anything is written: a bad entry changes nothing.
        auto parsed = parseSnapshot(text);
        if (!parsed) return std::unexpected(parsed.error());
        for (auto& [name, v] : parsed->values) {
            // A value saved as absent is deleted, and finding it already gone counts as success.
            // The loop stops at the first real error, with the values before it already written.
            LSTATUS rc = v ? writeRaw(key_.get(), name, *v) : RegDeleteValueW(key_.get(), name);
            if (rc != ERROR_SUCCESS && !(rc == ERROR_FILE_NOT_FOUND && !v))
                return std::unexpected(platform::toUtf8(name) + ": " + platform::systemErrorText(rc));
        }
        // Only a flag was changed there; a record the user never had stays absent.
        if (parsed->connection && *parsed->connection) {
            auto c = openConnections(KEY_SET_VALUE);
            // openConnections() does not pass its error code on, so a key that will not open is
            // reported as access denied.
            LSTATUS rc = c ? writeRaw(c.get(), kConnectionSettings, **parsed->connection) : ERROR_ACCESS_DENIED;
            if (rc != ERROR_SUCCESS)
                return std::unexpected(platform::toUtf8(kConnectionSettings) + ": " + platform::systemErrorText(rc));
        }
        return {};
    }

    // Turns off both automatic sources as far as it can and reports nothing back. The script
    // address is deleted outright, so a snapshot taken earlier is the only way to get it back.
    void suspendAutomatic() override {
        (void)RegDeleteValueW(key_.get(), L"AutoConfigURL");
        auto c = openConnections(KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (!c) return;
        auto v = readRaw(c.get(), kConnectionSettings);
        // The flags end at byte 12, so a shorter record, or one that is not binary, is left
        // untouched.
        if (!v || v->type != REG_BINARY || v->data.size() < kFlagsOffset + 4) return;
        DWORD flags = 0;
        // Copied out with memcpy because a byte buffer should not be read through a DWORD pointer.
        std::memcpy(&flags, v->data.data() + kFlagsOffset, 4);
        // With neither flag set there is nothing to change, and the record is not rewritten.
        if (!(flags & (kFlagAutoProxyUrl | kFlagAutoDetect))) return;
        // Only these two bits go: 0x0D becomes 0x01. The other flags and the bytes around them are
        // written back as read.
        flags &= ~(kFlagAutoProxyUrl | kFlagAutoDetect);
        std::memcpy(v->data.data() + kFlagsOffset, &flags, 4);
        (void)writeRaw(c.get(), kConnectionSettings, *v);
    }

private:
    struct ParsedSnapshot {
        // The names point at the string literals in kSwitchedValues, so they stay valid after the
        // parsed JSON is gone.
        std::vector<std::pair<const wchar_t*, std::optional<RawValue>>> values;
        // Has three states: outer nullopt when the text has no such entry, inner nullopt when the
        // record was saved as absent, otherwise the record itself. A restore writes in the last
        // case alone.
        std::optional<std::optional<RawValue>> connection;
    };

    static std::expected<ParsedSnapshot, std::string> parseSnapshot(std::string_view text) {
        // With exceptions turned off, broken text gives a discarded value, which is not an object
        // either, so one test catches both.
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return std::unexpected(std::string("the saved proxy set-up is not readable"));
        ParsedSnapshot parsed;
        for (const wchar_t* name : kSwitchedValues) {
            auto k = platform::toUtf8(name);
            // A missing entry is as much an error as a malformed one: all four values are
            // required, while the connection record further down may be left out.
            auto v = j.contains(k) ? fromJson(j[k]) : std::nullopt;
            if (!v) return std::unexpected("the saved value " + k + " is not valid");
            parsed.values.emplace_back(name, std::move(*v));
        }
        auto ck = platform::toUtf8(kConnectionSettings);
        if (j.contains(ck)) {
            parsed.connection = fromJson(j[ck]);
            if (!parsed.connection) return std::unexpected("the saved value " + ck + " is not valid");
        }
        return parsed;
    }

    std::optional<std::string> readString(const wchar_t* name) { return platform::readRegistryString(key_.get(), name); }

    std::expected<void, std::string> writeString(const wchar_t* name, std::string_view value) {
        std::wstring w = toWide(value);
        LSTATUS rc = RegSetValueExW(key_.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return failure(rc);
        return {};
    }

    std::expected<void, std::string> deleteValue(const wchar_t* name) {
        LSTATUS rc = RegDeleteValueW(key_.get(), name);
        // A value that was never there is as deleted as it gets.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return failure(rc);
        return {};
    }

    platform::UniqueKey key_;  // closed with the session, whichever way it ends
};

class RegistryProxyStore final : public ProxyStore {
public:
    std::expected<std::unique_ptr<ProxyKey>, std::string> open(Access access) override {
        // A session for setting only asks for no query right, so readEnable() on it finds nothing,
        // even when the value exists.
        REGSAM rights = access == Access::QueryAndSet ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_SET_VALUE;
        platform::UniqueKey key;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, rights, key.put());
        if (rc != ERROR_SUCCESS) return failure(rc);
        return std::make_unique<RegistryProxyKey>(std::move(key));
    }

    std::string bypassList() override { return std::string(kProxyBypass); }

    void refresh() override {
        // wininet.dll is not one of the libraries the program links, so it is found
        // at run time, and only in the system folder. It stays loaded: unloading a
        // library that may have started threads of its own is never safe.
        HMODULE wininet = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!wininet) return;
        using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
        // The step through void* avoids compiler warnings about casting between unrelated function
        // types.
        auto set = reinterpret_cast<SetOption>(reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
        if (!set) return;
        constexpr DWORD kSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
        constexpr DWORD kRefresh = 37;          // INTERNET_OPTION_REFRESH
        set(nullptr, kSettingsChanged, nullptr, 0);
        set(nullptr, kRefresh, nullptr, 0);
    }
};

}  // namespace

ProxyStore& systemProxyStore() {
    // Built on first use and shared by all callers; it has no fields, so sessions share nothing
    // except the registry itself.
    static RegistryProxyStore store;
    return store;
}

}  // namespace velkora
