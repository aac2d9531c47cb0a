#include "platform/peer_owner.hpp"

#include <charconv>
#include <cstring>

namespace velkora::platform {

std::optional<std::uint64_t> peerOwner(std::span<const TcpSocketRow> rows, const TcpEnds& ours) {
    std::optional<std::uint64_t> owner;
    for (const auto& row : rows) {
        // The peer's socket has our ends the other way round; ours is never it.
        if (!row.held || row.ends.local != ours.remote || row.ends.remote != ours.local) continue;
        if (owner && *owner != row.owner) return std::nullopt;
        owner = row.owner;
    }
    return owner;
}

bool admitPeer(std::span<const TcpSocketRow> rows, const TcpEnds& ours,
               const std::function<bool(std::uint64_t owner)>& isUs) {
    auto owner = peerOwner(rows, ours);
    return owner && isUs(*owner);
}

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class T>
bool number(std::string_view s, T& out, int base) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// "0100007F:B8D9": the kernel prints each 32-bit word of the address as the number
// it is in this machine's byte order, and the port as a plain number.
bool endpoint(std::string_view s, bool v6, TcpEndpoint& out) {
    const std::size_t hexLen = v6 ? 32 : 8;
    if (s.size() != hexLen + 5 || s[hexLen] != ':') return false;
    out = TcpEndpoint{};
    out.v6 = v6;
    for (std::size_t w = 0; w < hexLen / 8; ++w) {
        std::uint32_t word = 0;
        if (!number(s.substr(w * 8, 8), word, 16)) return false;
        std::memcpy(out.address.data() + w * 4, &word, 4);
    }
    return number(s.substr(hexLen + 1), out.port, 16);
}

}  // namespace

std::vector<TcpSocketRow> parseProcNetTcp(std::string_view text, bool v6) {
    constexpr unsigned kTimeWait = 6;
    std::vector<TcpSocketRow> rows;
    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == text.npos ? std::string_view{} : text.substr(eol + 1);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        auto f = fields(line);
        if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
        TcpSocketRow row;
        unsigned state = 0;
        std::uint64_t inode = 0;
        if (!endpoint(f[1], v6, row.ends.local) || !endpoint(f[2], v6, row.ends.remote) || !number(f[3], state, 16) ||
            !number(f[7], row.owner, 10) || !number(f[9], inode, 10))
            continue;
        // A socket without an inode belongs to no process (orphaned, or TIME_WAIT):
        // its listed user says nothing about who is connected now.
        row.held = inode != 0 && state != kTimeWait;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace velkora::platform
