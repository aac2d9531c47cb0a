// The traffic check through WinHTTP, with the engine's HTTP inbound as its named proxy.
// WinHTTP checks an https probe's certificate against the system's store. The request runs
// asynchronously, so that the check ends at its limit or at a disconnect whatever step
// it is in (WinHTTP's own time-outs do not cover every step of a tunnelled handshake).
#include <winsock2.h>
#include <windows.h>

#include <winhttp.h>

#include <condition_variable>
#include <mutex>

#include "engine/traffic_check.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

class Internet {
public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() { close(); }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void close() {
        if (h_) WinHttpCloseHandle(h_);
        h_ = nullptr;
    }

private:
    HINTERNET h_;
};

std::string failure(std::string_view step, DWORD code = GetLastError()) {
    return std::string(step) + ": error " + std::to_string(code);
}

// What the request's callbacks report, shared with the waiting check. It lives until
// WinHTTP says that the request handle is closing: no callback comes after that.
struct Exchange {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool closing = false;
    DWORD status = 0;
    std::string error;

    void finish(std::string e, DWORD s = 0) {
        std::lock_guard lock(mu);
        if (!done) {
            done = true;
            error = std::move(e);
            status = s;
        }
        cv.notify_all();
    }
};

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD code, LPVOID info, DWORD) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (!x) return;
    switch (code) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!WinHttpReceiveResponse(request, nullptr)) x->finish(failure("answer"));
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD status = 0, size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        x->finish("", status);
        break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        x->finish(failure(r && r->dwResult == API_RECEIVE_RESPONSE ? "answer" : "send", r ? r->dwError : 0));
        break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        std::lock_guard lock(x->mu);
        x->closing = true;
        x->cv.notify_all();
        break;
    }
    default:
        break;
    }
}

}  // namespace

std::expected<void, std::string> checkTraffic(std::string_view url, std::uint16_t proxyPort,
                                              std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    auto t = checkTarget(url);
    if (!t) return std::unexpected(t.error());
    if (cancel.load()) return std::unexpected("cancelled");
    std::wstring proxy = L"127.0.0.1:" + std::to_wstring(proxyPort);
    Internet session(WinHttpOpen(L"VELKORA VPN", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return std::unexpected(failure("session"));
    const int ms = static_cast<int>(limit.count());
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    auto port = static_cast<INTERNET_PORT>(std::stoi(t->port));
    Internet connection(WinHttpConnect(session.get(), platform::toWide(t->host).c_str(), port, 0));
    if (!connection) return std::unexpected(failure("connect"));
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", platform::toWide(t->path).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        t->tls ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return std::unexpected(failure("request"));

    auto* x = new Exchange;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(request.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        request.close();
        delete x;  // no callback was ever set: nothing refers to it
        return std::unexpected(failure("callback"));
    }
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context))
        x->finish(failure("send"));

    std::expected<void, std::string> result = std::unexpected("cancelled");
    {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + limit;
        std::unique_lock lock(x->mu);
        while (!x->done && !cancel.load() && Clock::now() < until) x->cv.wait_for(lock, std::chrono::milliseconds(50));
        if (x->done) {
            if (!x->error.empty()) result = std::unexpected(x->error);
            // The engine's own 5xx: it reached nothing.
            else if (x->status == 0 || x->status >= 500) result = std::unexpected("answer: status " + std::to_string(x->status));
            else result = {};
        } else if (!cancel.load()) {
            result = std::unexpected("no answer within " + std::to_string(limit.count()) + " ms");
        }
    }
    // Closing the request ends whatever step it is in; its last callback says it is closing.
    request.close();
    bool closed = false;
    {
        std::unique_lock lock(x->mu);
        closed = x->cv.wait_for(lock, std::chrono::seconds(2), [x] { return x->closing; });
    }
    if (closed) delete x;  // else a late callback may still come: the few bytes stay
    return result;
}

}  // namespace velkora
