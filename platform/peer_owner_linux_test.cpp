// The system's answers about real loopback connections of this process: both ways
// of asking name this user, and a peer that is gone is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/peer_owner.hpp"

namespace velkora::platform {
namespace {

// Movable because connectLoopback returns a Connection by value. The moved-from object is left at
// -1, so its destructor closes nothing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { close(); }
    // The descriptor is set to -1 as it is closed, so a test can close early and the destructor
    // does not close the number again.
    void close() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

// A listener on the loopback address of the family, a client connected to it, and
// the accepted socket.
struct Connection {
    Fd listener, client, accepted;
};

// On a failed step the Connection comes back with accepted still at -1, which the tests check
// first.
Connection connectLoopback(bool v6) {
    Connection c;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    c.listener.fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left zero, so bind picks a free one; getsockname writes it back into ss, where
    // connect below finds it.
    if (c.listener.fd < 0 || ::bind(c.listener.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(c.listener.fd, 4) != 0 || ::getsockname(c.listener.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return c;
    c.client.fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake through the listener's backlog, so one thread can connect
    // first and accept afterwards.
    if (::connect(c.client.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return c;
    c.accepted.fd = ::accept4(c.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    return c;
}

// Binding is what shows that ::1 exists: a machine may allow IPv6 sockets and still have no such
// address.
bool haveIPv6Loopback() {
    Fd s(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(PeerOwnerLinux, BothWaysOfAskingNameThisUserForOurOwnConnection) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        if (v6 && !haveIPv6Loopback()) continue;
        auto c = connectLoopback(v6);
        ASSERT_GE(c.accepted.fd, 0);
        auto ours = tcpEnds(static_cast<SocketHandle>(c.accepted.fd));
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->local.v6, v6);
        auto client = tcpEnds(static_cast<SocketHandle>(c.client.fd));
        ASSERT_TRUE(client);
        // The matching in peerOwner rests on this: what one side calls local, the other calls
        // remote.
        EXPECT_EQ(client->local, ours->remote);

        auto diag = diagPeerRows(*ours);
        ASSERT_TRUE(diag) << diag.error();
        // Both sockets belong to this user, so the uid alone could not show that the wrong one was
        // found. The row count and the ends can.
        ASSERT_EQ(diag->size(), 1u);
        EXPECT_EQ((*diag)[0].ends.local, ours->remote) << "the peer's socket, not ours";
        EXPECT_EQ(peerOwner(*diag, *ours), std::uint64_t{::geteuid()});

        // Unlike the single diagnostic row, this table also lists the listener and our accepted
        // socket, so peerOwner has to choose.
        auto table = procRows(v6);
        ASSERT_TRUE(table) << table.error();
        EXPECT_EQ(peerOwner(*table, *ours), std::uint64_t{::geteuid()});

        EXPECT_TRUE(peerIsOurUser(static_cast<SocketHandle>(c.accepted.fd)));
    }
}

TEST(PeerOwnerLinux, APeerThatIsGoneOrNeverWasIsRefused) {
    auto c = connectLoopback(false);
    ASSERT_GE(c.accepted.fd, 0);
    auto ours = tcpEnds(static_cast<SocketHandle>(c.accepted.fd));
    ASSERT_TRUE(ours);

    auto madeUp = *ours;
    // Flipping the lowest bit gives a neighbouring port that is sure to differ and to fit 16 bits:
    // 51000 becomes 51001, and 51001 becomes 51000.
    madeUp.remote.port = static_cast<std::uint16_t>(ours->remote.port ^ 1);
    EXPECT_FALSE(diagPeerRows(madeUp)) << "a connection that does not exist";

    // The client closes while the server's side is still open: its socket lingers
    // in FIN_WAIT2, which no process holds.
    c.client.close();
    bool refused = false;
    // The close may take a moment to show in the kernel's answer, so this polls up to 200 times
    // with 5 ms between, about one second in all.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !peerIsOurUser(static_cast<SocketHandle>(c.accepted.fd));
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refused);
    // Even if the closing socket is still listed, it has no inode, so held is false and peerOwner
    // passes over it. Our accepted socket is still open but has the ends the wrong way round.
    auto table = procRows(false);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(peerOwner(*table, *ours), std::nullopt);

    // There is no peer address to read, so tcpEnds already fails and no table is asked.
    Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_FALSE(peerIsOurUser(static_cast<SocketHandle>(unconnected.fd)));
}

}  // namespace
}  // namespace velkora::platform
