#include "desktop/system_proxy.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/private_file.hpp"
#include "platform/text.hpp"

namespace velkora {
namespace {

// Our engine listens on 10808/10809; an old 1080 proxy of ours counts as well.
constexpr std::string_view kLeftoverPrefix = "127.0.0.1:1080";

// One switch or restore at a time in the whole process: a restore that ran between
// a switch's reads and its writes would put back a state the switch then overwrites.
// A flag under a mutex, so a restore can wait for its turn with a time limit.
std::mutex g_turnMu;
std::condition_variable g_turnFree;
bool g_turnTaken = false;  // guarded by g_turnMu

class SwitchTurn {
public:
    // Waits for the turn; with a limit, gives up after it (see held()).
    explicit SwitchTurn(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::unique_lock lock(g_turnMu);
        auto free = [] { return !g_turnTaken; };
        if (limit) {
            held_ = g_turnFree.wait_for(lock, *limit, free);
        } else {
            g_turnFree.wait(lock, free);
            held_ = true;
        }
        if (held_) g_turnTaken = true;
    }
    ~SwitchTurn() {
        if (!held_) return;
        {
            std::lock_guard lock(g_turnMu);
            g_turnTaken = false;
        }
        g_turnFree.notify_all();
    }
    SwitchTurn(const SwitchTurn&) = delete;
    SwitchTurn& operator=(const SwitchTurn&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

void removeFile(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

// The store's snapshot saved beside `record`, if it was saved with that very record.
std::optional<std::string> snapshotFor(const std::filesystem::path& dataDir, std::string_view record) {
    auto text = readWhole(dataDir / kSavedSetupFile);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("record") || !j["record"].is_string() || j["record"] != record ||
        !j.contains("setup") || !j["setup"].is_string())
        return std::nullopt;
    return j["setup"].get<std::string>();
}

std::expected<void, std::string> switchLocked(ProxyStore& store, const std::filesystem::path& dataDir,
                                              std::string_view address) {
    if (store.refusesSwitches()) return std::unexpected(std::string("the program is closing"));
    auto key = store.open(ProxyStore::Access::QueryAndSet);
    if (!key) return std::unexpected(key.error());

    // The first saved state wins until a restore consumes it: later switches must
    // not record our own proxy as the user's.
    auto file = dataDir / kSavedProxyFile;
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(st)) {
        auto enable = (*key)->readEnable().value_or(0);
        auto server = (*key)->readServer().value_or("");
        auto override = (*key)->readOverride().value_or("");
        std::string record = std::to_string(enable) + "\n" + server + "\n" + override + "\n";
        // The snapshot goes first: the record's presence is what says the proxy is
        // ours, and a record found later always has its snapshot beside it.
        auto setupFile = dataDir / kSavedSetupFile;
        if (auto setup = (*key)->snapshot()) {
            std::string saved = nlohmann::json{{"record", record}, {"setup", *setup}}.dump();
            if (auto w = platform::writePrivateFile(setupFile, saved); !w) return std::unexpected(w.error());
        } else {
            removeFile(setupFile);
        }
        // Without the record nothing could switch the proxy off again: refuse instead.
        if (auto w = platform::writePrivateFile(file, record); !w) {
            removeFile(setupFile);
            return std::unexpected(w.error());
        }
    }

    (*key)->suspendAutomatic();
    if (auto w = (*key)->writeServer(address); !w) return std::unexpected(w.error());
    // Without the bypass list local addresses take a detour through the engine, but
    // the connection works: noted, not refused.
    if (auto w = (*key)->writeOverride(store.bypassList()); !w) log("set proxy:", "could not write ProxyOverride:", w.error());
    if (auto w = (*key)->writeEnable(1); !w) return std::unexpected(w.error());
    store.refresh();
    return {};
}

// What a restore did, for the start's report of a run that left the proxy switched.
enum class Restored { Nothing, Setup, Values, Kept };

Restored restoreLocked(ProxyStore& store, const std::filesystem::path& dataDir) {
    auto file = dataDir / kSavedProxyFile;
    auto record = readWhole(file);
    if (!record) return Restored::Nothing;
    if (record->empty()) {
        // Records are replaced whole, so an empty one was never ours to apply; taken
        // literally it would switch the user's proxy off.
        log("restore proxy:", "ignoring an empty record");
        removeFile(file);
        removeFile(dataDir / kSavedSetupFile);
        return Restored::Nothing;
    }

    auto key = store.open(ProxyStore::Access::SetOnly);
    if (!key) {
        log("restore proxy:", key.error());  // the record stays; the next call tries again
        return Restored::Kept;
    }
    auto saved = parseSavedProxy(*record);
    // The writes the store refused, by name; while there is one, the record and its
    // snapshot stay for the next start or the next restore.
    std::string failed;
    auto check = [&](std::string_view what, const std::expected<void, std::string>& r) {
        if (!r) failed += (failed.empty() ? "" : ", ") + std::string(what) + ": " + r.error();
    };
    // A set-up that pointed at our own engine is never put back as it was.
    std::optional<std::string> setup;
    if (!saved.leftover) setup = snapshotFor(dataDir, *record);
    if (setup && !(*key)->snapshotReadable(*setup)) {
        log("restore proxy:", "the saved set-up is not readable; putting back the three saved values");
        setup.reset();
    }
    if (setup) check("the saved set-up", (*key)->restoreSnapshot(*setup));
    if (!setup || !failed.empty()) {
        // Also when the exact set-up was refused: the user gets the three values back
        // now if the store takes them, and the record still holds the rest.
        check("ProxyEnable", (*key)->writeEnable(saved.enable));
        check("ProxyServer", saved.server.empty() ? (*key)->deleteServer() : (*key)->writeServer(saved.server));
        check("ProxyOverride",
              saved.override.empty() ? (*key)->deleteOverride() : (*key)->writeOverride(saved.override));
    }
    store.refresh();
    if (!failed.empty()) {
        log("restore proxy:", "could not write " + failed + ";", kSavedProxyFile, "is kept for the next attempt");
        return Restored::Kept;
    }
    removeFile(file);
    removeFile(dataDir / kSavedSetupFile);
    return setup ? Restored::Setup : Restored::Values;
}

}  // namespace

SavedProxy parseSavedProxy(std::string_view text) {
    std::string_view pieces[3];
    int count = 0;
    while (count < 2) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) break;
        pieces[count++] = text.substr(0, nl);
        text.remove_prefix(nl + 1);
    }
    pieces[count++] = text;  // the last piece takes the rest, further line feeds included

    SavedProxy saved;
    saved.enable = text::trim(pieces[0], text::Space::lines) == "1" ? 1 : 0;
    if (count > 1) saved.server = std::string(text::trim(pieces[1], text::Space::lines));
    if (count > 2) saved.override = std::string(text::trim(pieces[2], text::Space::lines));
    // Never restore a proxy that points at our own engine: it would be gone.
    if (saved.server.size() >= kLeftoverPrefix.size() && saved.server.starts_with(kLeftoverPrefix)) {
        saved.enable = 0;
        saved.server.clear();
        saved.leftover = true;
    }
    return saved;
}

std::expected<void, std::string> setProxy(ProxyStore& store, const std::filesystem::path& dataDir,
                                          std::string_view address) {
    SwitchTurn turn;
    return switchLocked(store, dataDir, address);
}

void restoreProxy(ProxyStore& store, const std::filesystem::path& dataDir) {
    SwitchTurn turn(kSwitchWait);
    if (!turn.held()) {
        // The switch's own connect checks afterwards whether it is still wanted.
        log("restore proxy:", "a switch is still in progress");
        return;
    }
    restoreLocked(store, dataDir);
}

void restoreProxyAfterCrash(ProxyStore& store, const std::filesystem::path& dataDir) {
    // Nothing else runs yet: no switch to wait for.
    SwitchTurn turn;
    switch (restoreLocked(store, dataDir)) {
    case Restored::Setup:
        log("restore proxy:", "an earlier run left the proxy switched; the saved set-up is put back");
        break;
    case Restored::Values:
        log("restore proxy:", "an earlier run left the proxy switched; the saved values are put back");
        break;
    case Restored::Kept:
        log("restore proxy:", "an earlier run left the proxy switched; it could not all be put back yet");
        break;
    case Restored::Nothing:
        break;
    }
}

void restoreProxyForExit(ProxyStore& store, const std::filesystem::path& dataDir) {
    SwitchTurn turn(kSwitchWait);
    if (!turn.held()) {
        // A switch that hangs must not keep the program from ending; its record is
        // on disk and the next start puts the settings back. Its connect must not
        // switch again either.
        store.refuseSwitches();
        log("restore proxy:", "a switch is still in progress");
        return;
    }
    store.refuseSwitches();
    restoreLocked(store, dataDir);
}

std::expected<void, std::string> setProxy(std::string_view address) {
    return setProxy(systemProxyStore(), platform::dataDir(), address);
}

void restoreProxy() { restoreProxy(systemProxyStore(), platform::dataDir()); }

void restoreProxyAfterCrash() { restoreProxyAfterCrash(systemProxyStore(), platform::dataDir()); }

void restoreProxyForExit() { restoreProxyForExit(systemProxyStore(), platform::dataDir()); }

}  // namespace velkora
