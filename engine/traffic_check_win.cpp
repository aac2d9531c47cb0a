// The traffic check through WinHTTP, with the engine's HTTP inbound as its named proxy.
// WinHTTP checks an https probe's certificate against the system's store.
#include <winsock2.h>
#include <windows.h>

#include <winhttp.h>

#include "engine/traffic_check.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

class Internet {
public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() {
        if (h_) WinHttpCloseHandle(h_);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

std::string failure(std::string_view step) { return std::string(step) + ": error " + std::to_string(GetLastError()); }

}  // namespace

std::expected<void, std::string> checkTraffic(std::string_view url, std::uint16_t proxyPort,
                                              std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    auto t = checkTarget(url);
    if (!t) return std::unexpected(t.error());
    if (cancel.load()) return std::unexpected("cancelled");
    std::wstring proxy = L"127.0.0.1:" + std::to_wstring(proxyPort);
    Internet session(WinHttpOpen(L"VELKORA VPN", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::unexpected(failure("session"));
    // Each step has the whole limit: a server that drops packets stalls one of them.
    const int ms = static_cast<int>(limit.count());
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    auto port = static_cast<INTERNET_PORT>(std::stoi(t->port));
    Internet connection(WinHttpConnect(session.get(), platform::toWide(t->host).c_str(), port, 0));
    if (!connection) return std::unexpected(failure("connect"));
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", platform::toWide(t->path).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        t->tls ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return std::unexpected(failure("request"));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return std::unexpected(failure("send"));
    if (cancel.load()) return std::unexpected("cancelled");
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return std::unexpected(failure("answer"));
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    // The engine's own 5xx: it reached nothing.
    if (status == 0 || status >= 500) return std::unexpected("answer: status " + std::to_string(status));
    return {};
}

}  // namespace velkora
