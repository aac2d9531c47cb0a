// The relay's outgoing exchange through WinHTTP. WinHTTP keeps its own proxy
// setting apart from WinINet's, and the session is opened with no proxy at all:
// the service is reached directly even while the system proxy points at the engine.
// Redirects, cookies and authentication are the page's business and pass through.
#include <winsock2.h>
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "app/relay_upstream.hpp"
#include "platform/win32.hpp"

namespace velkora::relay {
namespace {

using platform::toUtf8;
using platform::toWide;

constexpr std::size_t kChunk = 64 * 1024;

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

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's table.
std::string failure(std::string_view step) {
    DWORD code = GetLastError();
    std::string text;
    wchar_t* buf = nullptr;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST &&
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr) &&
        buf) {
        std::wstring w(buf);
        LocalFree(buf);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
        text = toUtf8(w);
    }
    if (text.empty()) text = platform::systemErrorText(code);
    return std::string(step) + ": " + text;
}

HINTERNET session() {
    static HINTERNET s = [] {
        HINTERNET h = WinHttpOpen(L"VELKORA VPN", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
        // Each request sets its own limits (see upstreamExchange).
        if (h) WinHttpSetTimeouts(h, 0, 0, 0, 0);
        return h;
    }();
    return s;
}

using http::iequals;

bool writeAll(HINTERNET request, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD n = 0;
        if (!WinHttpWriteData(request, data, static_cast<DWORD>(size), &n)) return false;
        data += n;
        size -= n;
    }
    return true;
}

std::expected<void, std::string> sendBody(HINTERNET request, const Outgoing& out, const UpstreamIO& io) {
    std::array<char, kChunk> piece;
    const bool chunked = !out.bodyLength;
    for (;;) {
        auto got = io.readBody(piece.data(), piece.size());
        if (!got) return std::unexpected(got.error());
        // Without a length WinHTTP sends the bytes as given, so the chunks are framed here.
        if (chunked) {
            char size[32];
            auto end = std::to_chars(size, size + sizeof size - 2, *got, 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            if (!writeAll(request, size, static_cast<std::size_t>(end - size))) return std::unexpected(failure("write"));
        }
        if (*got && !writeAll(request, piece.data(), *got)) return std::unexpected(failure("write"));
        if (chunked && !writeAll(request, "\r\n", 2)) return std::unexpected(failure("write"));
        if (*got == 0) return {};
    }
}

UpstreamReply replyHead(HINTERNET request) {
    UpstreamReply reply;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    reply.status = static_cast<int>(status);

    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                            WINHTTP_NO_HEADER_INDEX))
        raw.resize(size / sizeof(wchar_t));
    else
        raw.clear();
    std::string text = toUtf8(raw);
    bool chunked = false;
    std::size_t at = text.find("\r\n");  // the status line comes first
    while (at != std::string::npos && at + 2 < text.size()) {
        std::size_t start = at + 2;
        at = text.find("\r\n", start);
        std::string_view line(text.data() + start, (at == std::string::npos ? text.size() : at) - start);
        auto colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        http::Header h{std::string(line.substr(0, colon)), std::string(value)};
        if (iequals(h.name, "Transfer-Encoding")) chunked = true;
        if (iequals(h.name, "Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
            if (ec == std::errc() && p == h.value.data() + h.value.size()) reply.length = n;
        }
        reply.headers.push_back(std::move(h));
    }
    if (chunked) reply.length.reset();
    return reply;
}

}  // namespace

std::expected<void, std::string> upstreamExchange(const UpstreamConfig& config, const Outgoing& out,
                                                  const UpstreamIO& io) {
    const auto& o = config.origin;
    // Extra trust anchors are a test facility of the OpenSSL side; here only the
    // system's store counts, and a test must not believe it checked anything else.
    if (!config.caFile.empty()) return std::unexpected(std::string("extra trusted certificates are not supported"));
    if (!session()) return std::unexpected(failure("winhttp"));

    int port = 0;
    std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
    Internet connection(WinHttpConnect(session(), toWide(o.host).c_str(), static_cast<INTERNET_PORT>(port), 0));
    if (!connection) return std::unexpected(failure("connect " + o.hostHeader));

    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;  // the target goes out as it came
    if (o.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    Internet request(WinHttpOpenRequest(connection.get(), toWide(out.method).c_str(), toWide(out.target).c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return std::unexpected(failure("request"));
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    // A blocked service drops packets: connecting (the name lookup too) has its
    // limit, and so has every send and receive that moves no byte.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
    if (!WinHttpSetTimeouts(request.get(), ms(config.connectLimit), ms(config.connectLimit), ms(config.progressLimit),
                            ms(config.progressLimit)))
        return std::unexpected(failure("request"));
    // The wait for the reply's head has a limit of its own.
    DWORD replyWait = static_cast<DWORD>(config.progressLimit.count());
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &replyWait, sizeof replyWait);

    std::wstring headers;
    for (const auto& h : out.headers) {
        // WinHTTP writes Host itself, from the same origin.
        if (iequals(h.name, "Host")) continue;
        headers += toWide(h.name) + L": " + toWide(h.value) + L"\r\n";
    }
    DWORD total = 0;
    if (out.hasBody) {
        if (out.bodyLength) {
            if (*out.bodyLength >= 0xFFFFFFFFull) {
                // Beyond what WinHTTP can announce as a length: send it in chunks.
                headers += L"Transfer-Encoding: chunked\r\n";
                total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
            } else {
                total = static_cast<DWORD>(*out.bodyLength);
            }
        } else {
            headers += L"Transfer-Encoding: chunked\r\n";
            total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
        }
    }
    if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0))
        return std::unexpected(failure("send to " + o.hostHeader));
    if (out.hasBody) {
        Outgoing framing = out;
        if (total == WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH) framing.bodyLength.reset();
        if (auto sent = sendBody(request.get(), framing, io); !sent) return sent;
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return std::unexpected(failure("read from " + o.hostHeader));

    auto head = replyHead(request.get());
    if (!io.onHead(head)) return std::unexpected(std::string("client went away"));
    std::array<char, kChunk> piece;
    for (;;) {
        // Waits for whatever has arrived, so the reply streams instead of filling a buffer first.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) return std::unexpected(failure("read"));
        if (available == 0) return {};
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), piece.data(), std::min<DWORD>(available, piece.size()), &got))
            return std::unexpected(failure("read"));
        if (got == 0) return {};
        if (!io.onBody(std::string_view(piece.data(), got))) return std::unexpected(std::string("client went away"));
    }
}

}  // namespace velkora::relay
