#include "desktop/system_proxy.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "app/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/private_file.hpp"

namespace velkora {
namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

// Our engine listens on 10808/10809; an old 1080 proxy of ours counts as well.
constexpr std::string_view kLeftoverPrefix = "127.0.0.1:1080";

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
    saved.enable = trimmed(pieces[0]) == "1" ? 1 : 0;
    if (count > 1) saved.server = std::string(trimmed(pieces[1]));
    if (count > 2) saved.override = std::string(trimmed(pieces[2]));
    // Never restore a proxy that points at our own engine: it would be gone.
    if (saved.server.size() >= kLeftoverPrefix.size() && saved.server.starts_with(kLeftoverPrefix)) {
        saved.enable = 0;
        saved.server.clear();
    }
    return saved;
}

std::expected<void, std::string> setProxy(ProxyStore& store, const std::filesystem::path& dataDir,
                                          std::string_view address) {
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
        std::string text = std::to_string(enable) + "\n" + server + "\n" + override + "\n";
        // Without the record nothing could switch the proxy off again: refuse instead.
        if (auto w = platform::writePrivateFile(file, text); !w) return std::unexpected(w.error());
    }

    if (auto w = (*key)->writeServer(address); !w) return std::unexpected(w.error());
    (void)(*key)->writeOverride(kProxyBypass);
    if (auto w = (*key)->writeEnable(1); !w) return std::unexpected(w.error());
    store.refresh();
    return {};
}

void restoreProxy(ProxyStore& store, const std::filesystem::path& dataDir) {
    auto file = dataDir / kSavedProxyFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    in.close();

    auto key = store.open(ProxyStore::Access::SetOnly);
    if (!key) {
        log("restore proxy:", key.error());  // the file stays; the next call tries again
        return;
    }
    auto saved = parseSavedProxy(text);
    (void)(*key)->writeEnable(saved.enable);
    (void)(saved.server.empty() ? (*key)->deleteServer() : (*key)->writeServer(saved.server));
    (void)(saved.override.empty() ? (*key)->deleteOverride() : (*key)->writeOverride(saved.override));
    store.refresh();
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

std::expected<void, std::string> setProxy(std::string_view address) {
    return setProxy(systemProxyStore(), platform::dataDir(), address);
}

void restoreProxy() { restoreProxy(systemProxyStore(), platform::dataDir()); }

void refreshInet() { systemProxyStore().refresh(); }

}  // namespace velkora
