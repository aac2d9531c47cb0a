#pragma once
// Beast's parser, reading a message head straight into our own header list and its
// body into whatever buffer the caller hands it. Beast's own message type would
// build a sorted field container per message, only for us to copy it out again;
// under load that was a large share of the server's and the relay's user time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "app/http.hpp"

namespace velkora::http {

template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
public:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;

    // The start line and the headers in the order received.
    verb method = verb::unknown;
    std::string methodText, target;  // requests
    int status = 0;                  // replies
    unsigned version = 11;
    std::vector<Header> headers;
    int hostHeaders = 0;           // requests carrying several Host headers are refused
    bool expectContinue = false;   // the first Expect header asks for 100-continue

    // Where the body goes next, and how much room is left there; the parser stops
    // with error::need_buffer when the room is used up.
    void bodyBuffer(char* to, std::size_t size) {
        out_ = to;
        room_ = size;
    }
    std::size_t room() const { return room_; }

    HeadParser() { headers.reserve(16); }  // most heads fit; no regrowth per header

private:
    void on_request_impl(verb v, string_view m, string_view t, int ver, error_code&) override {
        method = v;
        methodText.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
        version = static_cast<unsigned>(ver);
    }
    void on_response_impl(int code, string_view, int ver, error_code&) override {
        status = code;
        version = static_cast<unsigned>(ver);
    }
    void on_field_impl(field f, string_view name, string_view value, error_code&) override {
        if (f == field::host) ++hostHeaders;
        if (f == field::expect && !sawExpect_) {
            sawExpect_ = true;
            expectContinue = iequals(std::string_view(value.data(), value.size()), "100-continue");
        }
        headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view s, error_code& ec) override { return take(s, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code& ec) override { return take(s, ec); }
    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view s, error_code& ec) {
        std::size_t n = std::min(room_, s.size());
        if (n > 0) std::memcpy(out_, s.data(), n);
        out_ += n;
        room_ -= n;
        if (n < s.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    bool sawExpect_ = false;
    char* out_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace velkora::http
