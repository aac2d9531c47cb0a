/*
 * Looks up and replaces headers, splits a request's target, and settles the headers that go out
 * with a reply. Header names are compared through iequals throughout. The lookups and the path and
 * query return views into the message's own strings, valid only while those stay unchanged.
 */
#include "app/http.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace velkora::http {
namespace {
std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // Views of equal length are what makes b[i] valid in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::asciiLower(a[i]) != text::asciiLower(b[i])) return false;
    return true;
}

std::string_view Request::path() const {
    std::string_view t(target);
    // Without a "?" find gives npos and the whole target is the path; "/a?b?c" splits into "/a"
    // and "b?c".
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find(headers, name); }
std::optional<std::string_view> Response::header(std::string_view name) const { return find(headers, name); }

void Response::set(std::string_view name, std::string_view value) {
    // name and value are read again after this, so they must not point into a header it removes.
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
    headers.push_back({std::string(name), std::string(value)});
}

Response errorReply(int status, std::string_view message) {
    Response r;
    r.status = status;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(message) + "\n";
    return r;
}

std::vector<Header> withReplyHeaders(const std::vector<Header>& headers, Author author) {
    const bool service = author == Author::Service;
    std::vector<Header> out;
    // Room for the headers kept plus the five that may be added below.
    out.reserve(headers.size() + 5);
    bool cacheNamed = false;
    for (const auto& h : headers) {
        if (iequals(h.name, "X-Content-Type-Options") || iequals(h.name, "X-Frame-Options") ||
            iequals(h.name, "Referrer-Policy") || (!service && iequals(h.name, "Content-Security-Policy")) ||
            (service && iequals(h.name, "Cache-Control")))
            continue;
        // A service's Cache-Control was skipped above, so this stays false for it and no-store is
        // added.
        cacheNamed = cacheNamed || iequals(h.name, "Cache-Control");
        out.push_back(h);
    }
    out.push_back({"X-Content-Type-Options", "nosniff"});
    out.push_back({"Content-Security-Policy", service ? "sandbox; frame-ancestors 'none'" : "frame-ancestors 'none'"});
    out.push_back({"X-Frame-Options", "DENY"});
    // Not "no-referrer": with it, browsers send "Origin: null" on the page's own
    // POSTs, which the access guard refuses.
    out.push_back({"Referrer-Policy", "same-origin"});
    if (!cacheNamed) out.push_back({"Cache-Control", "no-store"});
    return out;
}

}  // namespace velkora::http
