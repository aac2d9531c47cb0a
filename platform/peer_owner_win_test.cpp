// Who is at the other end, on Windows: the TCP table finds this process behind its
// own loopback connection, and the decision refuses any peer whose owner does not
// check out. Wine has one user, so the owners' answers for that come from a table.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/peer_owner.hpp"
#include "platform/process.hpp"
#include "tests/windows/support.hpp"

using namespace velkora::platform;
using namespace velkora::wintest;

namespace {

struct Socket {
    SOCKET s = INVALID_SOCKET;
    Socket() = default;
    explicit Socket(SOCKET v) : s(v) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    SocketHandle handle() const { return static_cast<SocketHandle>(s); }
};

class WinPeerOwner : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        listener_.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener_.s, INVALID_SOCKET);
        ASSERT_EQ(bind(listener_.s, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(listener_.s, 4), 0);
        ASSERT_EQ(getsockname(listener_.s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        client_.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(client_.s, reinterpret_cast<sockaddr*>(&a), len), 0);
        accepted_.s = accept(listener_.s, nullptr, nullptr);
        ASSERT_NE(accepted_.s, INVALID_SOCKET);
        auto ends = tcpEnds(accepted_.handle());
        ASSERT_TRUE(ends);
        ours_ = *ends;
        // Wine names a socket's owning process only once the process holds the
        // socket's descriptor, which the first call on it fetches.
        client = tcpEnds(client_.handle());
        ASSERT_TRUE(client);
    }
    void TearDown() override { WSACleanup(); }

    Socket listener_, client_, accepted_;
    TcpEnds ours_;                 // the accepted side's view
    std::optional<TcpEnds> client;  // the client's
};

TEST_F(WinPeerOwner, TheTcpTableNamesThisProcessBehindItsOwnConnection) {
    EXPECT_EQ(client->local, ours_.remote);
    EXPECT_EQ(client->remote, ours_.local);

    auto rows = tcpTableRows(false);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(peerOwner(*rows, ours_), std::uint64_t{GetCurrentProcessId()});
    EXPECT_TRUE(processIsOurUser(GetCurrentProcessId()));
    EXPECT_TRUE(peerIsOurUser(accepted_.handle()));

    // An unconnected socket has no other end to ask about.
    Socket lone(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_FALSE(peerIsOurUser(lone.handle()));
}

TEST_F(WinPeerOwner, OwnersAreCheckedByTheirTokensUser) {
    // Another process of ours passes; no process, or the idle process, does not.
    SpawnOptions opts;
    auto child = spawn({childExe(), "sleep"}, opts);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(processIsOurUser(static_cast<std::uint32_t>((*child)->pid())));
    (*child)->kill();
    EXPECT_FALSE(processIsOurUser(0));
    EXPECT_FALSE(processIsOurUser(0xFFFFFFF0u));
}

TEST_F(WinPeerOwner, APeerWhoseOwnerCannotBeMatchedIsRefused) {
    auto rows = tcpTableRows(false);
    ASSERT_TRUE(rows) << rows.error();
    const std::uint64_t me = GetCurrentProcessId();
    // What the owner checks answer: this process as another user's, or not at all.
    const std::map<const char*, std::map<std::uint64_t, bool>> answers{
        {"the owner runs as another user", {{me, false}}},
        {"the owner's user cannot be read", {}},
    };
    for (const auto& [what, users] : answers) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(admitPeer(*rows, ours_, [&](std::uint64_t pid) {
            auto it = users.find(pid);
            return it != users.end() && it->second;
        }));
    }
    EXPECT_TRUE(admitPeer(*rows, ours_, [&](std::uint64_t pid) { return pid == me; }));

    // The table without the peer's row, or with it gone to TIME_WAIT (no owner):
    // only our own side is left, which is never taken for the peer.
    std::vector<TcpSocketRow> withoutPeer, peerGone;
    for (auto row : *rows) {
        const bool peer = row.ends.local == ours_.remote && row.ends.remote == ours_.local;
        if (!peer) withoutPeer.push_back(row);
        row.held = row.held && !peer;
        peerGone.push_back(row);
    }
    ASSERT_LT(withoutPeer.size(), rows->size());
    auto isUs = [](std::uint64_t pid) { return processIsOurUser(static_cast<std::uint32_t>(pid)); };
    EXPECT_FALSE(admitPeer(withoutPeer, ours_, isUs));
    EXPECT_FALSE(admitPeer(peerGone, ours_, isUs));
}

}  // namespace
