// The decision on who may connect, from tables of what the system answers.
#include "platform/peer_owner.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velkora::platform {
namespace {

// The 12 bytes not named here are zero, as they are in endpoints that the parser builds.
TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    TcpEndpoint ep;
    ep.address = {a, b, c, d};
    ep.port = port;
    return ep;
}

// ::1 is fifteen zero bytes and a final 1.
TcpEndpoint v6loopback(std::uint16_t port) {
    TcpEndpoint ep;
    ep.v6 = true;
    ep.address[15] = 1;
    ep.port = port;
    return ep;
}

// These ports are B8D9 and C738 in hexadecimal, which is how the /proc/net/tcp text further down
// spells them.
const TcpEndpoint kServer = v4(127, 0, 0, 1, 47321);
const TcpEndpoint kClient = v4(127, 0, 0, 1, 51000);
// The accepted side's view.
const TcpEnds kOurs{kServer, kClient};

TcpSocketRow row(TcpEndpoint local, TcpEndpoint remote, std::uint64_t owner, bool held = true) {
    return TcpSocketRow{TcpEnds{local, remote}, owner, held};
}

TEST(PeerOwner, OnlyTheHeldSocketWithOurEndsReversedDecides) {
    // Owners as the system would answer for them: 100 is us, 200 another user,
    // 300 a process whose user cannot be found out.
    const std::map<std::uint64_t, bool> users{{100, true}, {200, false}};
    // An owner missing from the map counts as not us, so 300 is found by peerOwner and still
    // refused.
    auto isUs = [&](std::uint64_t owner) {
        auto it = users.find(owner);
        return it != users.end() && it->second;
    };
    // It shares our local end, but its remote end is all zero, so it matches neither side of the
    // connection.
    const auto listener = row(kServer, v4(0, 0, 0, 0, 0), 100);
    // Its owner is 100, our user: if it were ever taken for the peer, the cases without a peer row
    // would wrongly admit.
    const auto ourSide = row(kServer, kClient, 100);  // the server's own socket of the connection
    struct Case {
        const char* what;
        std::vector<TcpSocketRow> rows;
        std::optional<std::uint64_t> owner;
        bool admitted;
    };
    // The rows a case lists matter in combination. For the gone socket beside a held one, the
    // unheld row is skipped before owners are compared, so its 0 does not clash with 200. For two
    // held rows, 100 is taken first, then 200 differs and the result is nullopt, although one of
    // them is our user.
    const Case cases[] = {
        {"our user's client", {listener, ourSide, row(kClient, kServer, 100)}, 100, true},
        {"another user's client", {listener, ourSide, row(kClient, kServer, 200)}, 200, false},
        {"an owner whose user is unknown", {ourSide, row(kClient, kServer, 300)}, 300, false},
        {"no row for the peer: our own row is never taken for it", {listener, ourSide}, std::nullopt, false},
        {"nothing listed", {}, std::nullopt, false},
        {"the peer's socket no process holds any more", {ourSide, row(kClient, kServer, 100, false)}, std::nullopt,
         false},
        {"a socket gone beside the held one", {row(kClient, kServer, 0, false), row(kClient, kServer, 200)}, 200,
         false},
        {"two held rows that disagree", {row(kClient, kServer, 100), row(kClient, kServer, 200)}, std::nullopt, false},
        {"the same ends on another port", {row(v4(127, 0, 0, 1, 51001), kServer, 100)}, std::nullopt, false},
        {"another loopback address", {row(v4(127, 0, 0, 2, 51000), kServer, 100)}, std::nullopt, false},
        {"to another local port", {row(kClient, v4(127, 0, 0, 1, 47322), 100)}, std::nullopt, false},
        {"the same bytes as IPv6", {[] {
             // Addresses and ports equal those of the matching case; only the v6 flag differs, and
             // that alone must prevent the match.
             auto r = row(kClient, kServer, 100);
             r.ends.local.v6 = r.ends.remote.v6 = true;
             return r;
         }()},
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(peerOwner(c.rows, kOurs), c.owner);
        // Checked apart from the owner, since finding one is not enough: 200 and 300 are both
        // found and both refused.
        EXPECT_EQ(admitPeer(c.rows, kOurs, isUs), c.admitted);
    }
}

TEST(PeerOwner, ProcNetTcpRowsReadAsTheKernelWritesThem) {
    // Rows as a little-endian kernel writes them: a listener on 127.0.0.1:47321,
    // both sockets of a connection to it from port 51000 (uid 1000 and 65534), one
    // in TIME_WAIT and one orphaned (no inode).
    const std::string v4Text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:B8D9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41001 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:B8D9 0100007F:C738 01 00000000:00000000 00:00000000 00000000  1000        0 41002 1 0 20 4 30 "
        "10 -1\n"
        "   2: 0100007F:C738 0100007F:B8D9 01 00000000:00000000 00:00000000 00000000 65534        0 41003 1 0 20 4 30 "
        "10 -1\n"
        "   3: 0100007F:C739 0100007F:B8D9 06 00000000:00000000 03:00000F6C 00000000     0        0 0 3 0\n"
        "   4: 0100007F:C73A 0100007F:B8D9 04 00000001:00000000 01:00000014 00000000  1000        0 0 2 0\n"
        "garbage line\n"
        "   5: 0100007F:ZZZZ 0100007F:B8D9 01 00000000:00000000 00:00000000 00000000 0 0 41004\n";
    // The word 0100007F is the number 0x0100007F, whose bytes in little-endian memory are 7F 00 00
    // 01, that is 127.0.0.1. The expectations hold only on a machine of that byte order.
    auto rows = parseProcNetTcp(v4Text, false);
    // Three lines drop out: the heading, whose first field has no colon, the garbage line with two
    // fields instead of at least ten, and the last one, whose port ZZZZ is not hexadecimal.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].ends.local, kServer);
    EXPECT_TRUE(rows[0].held);
    EXPECT_EQ(rows[1].ends.local, kServer);
    EXPECT_EQ(rows[1].ends.remote, kClient);
    EXPECT_EQ(rows[1].owner, 1000u);
    EXPECT_EQ(rows[2].ends.local, kClient);
    EXPECT_EQ(rows[2].owner, 65534u);
    EXPECT_FALSE(rows[3].held) << "TIME_WAIT";
    EXPECT_FALSE(rows[4].held) << "no inode";
    // Only row 2 runs from 51000 to 47321. Rows 3 and 4 go to the same server but from ports 51001
    // and 51002.
    EXPECT_EQ(peerOwner(rows, kOurs), 65534u);
    // Swapping the ends asks for the owner of our own socket, row 1 here; the lookup under Wine
    // learns our Unix user that way.
    EXPECT_EQ(peerOwner(rows, TcpEnds{kClient, kServer}), 1000u) << "the server's own socket, seen from the client";

    const std::string v6Text =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:C738 00000000000000000000000001000000:B8D9 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 52001 1 0 20 4 30 10 -1\n";
    // Each of the four words is converted by itself: the last, 01000000, becomes the bytes 00 00
    // 00 01, which puts the 1 in address[15].
    auto rows6 = parseProcNetTcp(v6Text, true);
    ASSERT_EQ(rows6.size(), 1u);
    EXPECT_EQ(rows6[0].ends.local, v6loopback(51000));
    EXPECT_EQ(rows6[0].ends.remote, v6loopback(47321));
    EXPECT_EQ(rows6[0].owner, 1000u);
    // An IPv6 endpoint is 32 + 5 = 37 characters where IPv4 needs 8 + 5 = 13, so the length check
    // rejects the line.
    EXPECT_TRUE(parseProcNetTcp(v6Text, false).empty()) << "IPv6 rows read as IPv4";
}

}  // namespace
}  // namespace velkora::platform
