/*
 * Decides on Linux whether the process at the other end of an accepted connection runs as our
 * user. peerIsOurUser reads both ends with tcpEnds, has diagPeerRows ask the kernel over netlink
 * for the socket that has them reversed, and passes the answer to admitPeer, which compares its
 * uid with ours. When that question fails, asking about our own side settles whether to refuse at
 * once or to read the whole /proc/net table through procRows. A step that fails ends in a refusal,
 * and nothing is kept between calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/peer_owner.hpp"
#include "platform/peer_owner_sockaddr.hpp"

namespace velkora::platform {
namespace {

// Closes its descriptor on each way out of the functions below, early error returns included.
// Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Callers pass errno as an argument, so its value is taken before the string building here can
// change it.
std::string errnoText(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// The kernel's address words already lie in network order, so their bytes are copied as they are;
// only the port is swapped. For IPv4 the last 12 bytes stay zero, which matters because
// TcpEndpoint's == compares all 16.
TcpEndpoint diagEndpoint(const __be32 (&address)[4], __be16 port, bool v6) {
    TcpEndpoint ep;
    ep.v6 = v6;
    std::memcpy(ep.address.data(), address, v6 ? 16 : 4);
    ep.port = ntohs(port);
    return ep;
}

}  // namespace

// An unconnected socket fails in getpeername and gives nullopt, which peerIsOurUser turns into a
// refusal.
std::optional<TcpEnds> tcpEnds(SocketHandle socket) {
    const int fd = static_cast<int>(socket);
    sockaddr_storage local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0)
        return std::nullopt;
    auto l = endpointOf(local), r = endpointOf(remote);
    if (!l || !r || l->v6 != r->v6) return std::nullopt;
    return TcpEnds{*l, *r};
}

std::expected<std::vector<TcpSocketRow>, std::string> diagPeerRows(const TcpEnds& ours) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::unexpected(errnoText("netlink socket", errno));
    // The kernel answers within the send; the limit only guards against a kernel
    // that never does.
    timeval limit{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } msg{};
    // The length counts the netlink header as well as the request behind it.
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;  // not a dump: the one socket with these ends
    msg.header.nlmsg_seq = 1;
    const bool v6 = ours.local.v6;
    msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request itself rules out no TCP state; closing sockets are
    // sorted out by held below.
    msg.req.idiag_states = ~0u;
    // The peer's socket: its source is our remote end, its destination our local one.
    msg.req.id.idiag_sport = htons(ours.remote.port);
    // For a server on port 47321 and a client on 51000, idiag_sport is 51000 and idiag_dport
    // 47321. TcpEndpoint keeps ports in host order, hence htons, but addresses in network order,
    // hence the plain copies.
    msg.req.id.idiag_dport = htons(ours.local.port);
    std::memcpy(msg.req.id.idiag_src, ours.remote.address.data(), v6 ? 16 : 4);
    std::memcpy(msg.req.id.idiag_dst, ours.local.address.data(), v6 ? 16 : 4);
    // We have no cookie from an earlier answer, so the kernel is told to match by the ends alone.
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg))
        return std::unexpected(errnoText("netlink send", errno));

    alignas(nlmsghdr) unsigned char buf[8192];
    ssize_t n;
    // A signal only restarts the wait, while a timeout comes back as an error other than EINTR and
    // ends it.
    do n = ::recv(fd.get(), buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errnoText("netlink receive", errno));

    std::vector<TcpSocketRow> rows;
    std::size_t at = 0, len = static_cast<std::size_t>(n);
    while (len - at >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + at, sizeof h);
        // A length shorter than the header would make the subtraction for dataLen wrap, and one
        // beyond the received bytes would read past them. Either ends the walk.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - at) break;
        const unsigned char* data = buf + at + NLMSG_HDRLEN;
        const std::size_t dataLen = h.nlmsg_len - NLMSG_HDRLEN;
        if (h.nlmsg_type == NLMSG_ERROR && dataLen >= sizeof(nlmsgerr)) {
            nlmsgerr e;
            std::memcpy(&e, data, sizeof e);
            // The kernel reports errors as negative errno values: -2 becomes 2, ENOENT, "No such
            // file or directory". Zero is a plain acknowledgement and adds no row.
            if (e.error != 0) return std::unexpected(errnoText("socket diagnostics", -e.error));
        } else if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && dataLen >= sizeof(inet_diag_msg)) {
            inet_diag_msg m;
            std::memcpy(&m, data, sizeof m);
            TcpSocketRow row;
            // The source is the found socket's own side, so for the peer's socket local equals
            // ours.remote, as peerOwner expects.
            row.ends.local = diagEndpoint(m.id.idiag_src, m.id.idiag_sport, m.idiag_family == AF_INET6);
            row.ends.remote = diagEndpoint(m.id.idiag_dst, m.id.idiag_dport, m.idiag_family == AF_INET6);
            row.owner = m.idiag_uid;
            // Without an inode no process holds the socket: its user is not who
            // is connected now.
            row.held = m.idiag_inode != 0 && m.idiag_state != TCP_TIME_WAIT;
            rows.push_back(row);
        }
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    // A successful result therefore holds at least one row.
    if (rows.empty()) return std::unexpected("socket diagnostics: no answer");
    return rows;
}

std::expected<std::vector<TcpSocketRow>, std::string> procRows(bool v6) {
    const char* path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errnoText(path, errno));
    std::string text;
    char chunk[16384];
    // A line may be split across two reads, so the text is gathered whole before it is parsed.
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errnoText(path, errno));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return parseProcNetTcp(text, v6);
}

bool peerIsOurUser(SocketHandle connection) {
    auto ours = tcpEnds(connection);
    if (!ours) return false;
    auto rows = diagPeerRows(*ours);
    if (!rows) {
        // "No such socket" comes for a peer already gone, and from a kernel without
        // the TCP diagnostics; our own side of the connection tells the two apart.
        // Reading the whole table takes milliseconds here (the accept loop waits),
        // so only a kernel that cannot answer at all gets it read.
        if (diagPeerRows(TcpEnds{ours->remote, ours->local})) return false;
        // Neither side could be looked up, so the table decides; the rows then cover the family's
        // other sockets too, and peerOwner picks the peer's among them.
        rows = procRows(ours->local.v6);
        if (!rows) return false;
    }
    // The effective user is what counts here, not the real one that started the process.
    const std::uint64_t me = ::geteuid();
    return admitPeer(*rows, *ours, [me](std::uint64_t uid) { return uid == me; });
}

}  // namespace velkora::platform
