/*
 * Tests the relay end to end over loopback: a test client calls a local server, whose relay calls
 * an upstream played by the test itself. Upstream hands every accepted connection to a handler as
 * a Peer, so one handler works over plain TCP and TLS alike. Handlers run on the upstream's
 * threads and report through Seen, atomics or promises. What a handler refers to must be declared
 * before its Upstream, whose destructor joins those threads. Some tests also count log lines,
 * threads or descriptors to show what a call leaves behind.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/interface_url.hpp"
#include "platform/log.hpp"
#include "app/relay.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_servers.hpp"

using namespace velkora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- A certificate authority made at test time ----------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string pem(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // BIO_get_mem_data gives a pointer into the BIO's own buffer, without a terminating zero, so
    // the text is copied by length before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted, so the TLS context can load it
    // without a password callback.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// Adds one extension given as configuration text. The ASSERT leaves only this function: the test
// is marked failed, but makeCert goes on with the next step.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context starts uninitialised, and X509V3_set_ctx does not set its configuration
    // database, so it is set to none here.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    // X509_add_ext stores a copy, at the end because of the -1, so `ext` is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Builds and signs a certificate. With a null issuer and issuerKey it is self-signed: its own name
// is the issuer and `key` signs. `san` is read only when `ca` is false, so an authority may pass
// null.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san) {
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero: 2 means version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    // The two certificates of one issuer need different serial numbers, hence 1 for the authority
    // and 2 for the leaf.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
    // Starts an hour in the past, so that a certificate made this instant is already valid when it
    // is checked.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 lets the library measure the string, the second appends the entry.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // The leaf is marked as no authority and as good for TLS servers. The name check uses
        // `san`, so the host the relay calls must be listed there.
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_subject_alt_name, san);
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // make it invalid.
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

struct TestPKI {
    std::string caFile;  // PEM of the authority, for the relay to trust
    std::string leafCert, leafKey;
    TestPKI() {
        KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
        KeyPtr leafKeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
        auto ca = makeCert(caKey.get(), "Velkora Test CA", nullptr, nullptr, true, nullptr);
        auto leaf = makeCert(leafKeyPtr.get(), "localhost", ca.get(), caKey.get(), false, "DNS:localhost");
        leafCert = pem(leaf.get());
        leafKey = pem(leafKeyPtr.get());
        caFile = (std::filesystem::temp_directory_path() / ("velkora-test-ca-" + std::to_string(::getpid()) + ".pem")).string();
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the constructor returns.
        std::ofstream(caFile) << pem(ca.get());
    }
    ~TestPKI() { std::filesystem::remove(caFile); }
};

// ---- An upstream service in the test ----------------------------------------

// What one upstream connection sees, over plain TCP or TLS alike.
class Peer {
public:
    virtual ~Peer() = default;
    // May deliver fewer bytes than `size`, while writeAll sends everything or sets `ec`.
    virtual std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) = 0;
    virtual void writeAll(std::string_view data, boost::system::error_code& ec) = 0;

    // A Beast-compatible synchronous stream over the peer.
    struct Stream {
        // Not owned: a Stream is a light handle and must not outlive its Peer.
        Peer* peer;
        using executor_type = asio::any_io_executor;
        // Fills just the first buffer of the sequence. A partial read is allowed here, and the
        // caller asks again for the rest.
        template <class Buffers>
        std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
            auto first = *asio::buffer_sequence_begin(b);
            return peer->readSome(static_cast<char*>(first.data()), first.size(), ec);
        }
        // Beast's synchronous streams need a throwing form beside the one with an error code.
        template <class Buffers>
        std::size_t read_some(const Buffers& b) {
            boost::system::error_code ec;
            auto n = read_some(b, ec);
            if (ec) throw boost::system::system_error(ec);
            return n;
        }
        // Writes the buffers in turn. After an error the count covers the buffers written in full,
        // without any bytes of the one that failed.
        template <class Buffers>
        std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
            std::size_t total = 0;
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
                asio::const_buffer buf(*it);
                peer->writeAll(std::string_view(static_cast<const char*>(buf.data()), buf.size()), ec);
                if (ec) return total;
                total += buf.size();
            }
            return total;
        }
        template <class Buffers>
        std::size_t write_some(const Buffers& b) {
            boost::system::error_code ec;
            auto n = write_some(b, ec);
            if (ec) throw boost::system::system_error(ec);
            return n;
        }
    };
    Stream stream() { return Stream{this}; }
};

// Puts a plain socket or a TLS stream behind Peer. It keeps a reference, so the stream must
// outlive it.
template <class S>
class PeerOver : public Peer {
public:
    explicit PeerOver(S& s) : s_(s) {}
    std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) override {
        return s_.read_some(asio::buffer(data, size), ec);
    }
    void writeAll(std::string_view data, boost::system::error_code& ec) override {
        // asio::write repeats until all the data is out or an error occurs; a single write_some
        // could stop halfway.
        asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    }

private:
    S& s_;
};

using UpstreamHandler = std::function<void(Peer&)>;

// Accepts on one thread and runs the handler on a further thread for each connection, so a handler
// may block. open_ is shared between those threads under openMu_. connections_ needs no lock: the
// accept thread fills it, and the destructor reads it after joining that thread. With a TestPKI
// the connections speak TLS.
class Upstream {
public:
    Upstream(UpstreamHandler handler, const TestPKI* pki = nullptr) : handler_(std::move(handler)) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, which `port` then holds for the relay's origin.
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        if (pki) {
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(pki->leafCert));
            tls_->use_private_key(asio::buffer(pki->leafKey), ssl::context::pem);
        }
        // Started last, because the loop uses the acceptor and the TLS context prepared above.
        thread_ = std::thread([this] { loop(); });
    }
    ~Upstream() {
        // The flag is set before the connection below wakes the blocked accept; the loop then sees
        // it and returns. Without that connection, join would wait for the next client.
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket wake(ioc_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        {
            // Connections the relay keeps open for reuse end here.
            std::lock_guard lock(openMu_);
            // A shutdown ends a read that blocks in a handler's thread, but leaves the socket
            // object for that thread to destroy.
            for (auto* s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
        }
        // Joined after the lock is released: a finishing thread takes openMu_ to remove its
        // socket, and would wait for good if this thread still held it.
        for (auto& t : connections_) t.join();
    }
    int port = 0;

private:
    void loop() {
        for (;;) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (stop_) return;
            if (ec) continue;
            connections_.emplace_back([this, s = std::move(s)]() mutable {
                {
                    // Listed from inside the thread, because the socket was moved into the lambda
                    // and has its final address only here.
                    std::lock_guard lock(openMu_);
                    open_.push_back(&s);
                }
                struct Unlist {
                    Upstream* up;
                    tcp::socket* s;
                    ~Unlist() {
                        std::lock_guard lock(up->openMu_);
                        std::erase(up->open_, s);
                    }
                    // For TLS the socket moves on into the ssl::stream, so the listed pointer must
                    // follow; a shutdown through the old one would not reach the connection.
                    void moveTo(tcp::socket* to) {
                        std::lock_guard lock(up->openMu_);
                        std::replace(up->open_.begin(), up->open_.end(), s, to);
                        s = to;
                    }
                } unlist{this, &s};
                if (!tls_) {
                    PeerOver<tcp::socket> p(s);
                    handler_(p);
                    return;
                }
                ssl::stream<tcp::socket> t(std::move(s), *tls_);
                unlist.moveTo(&t.next_layer());
                boost::system::error_code hec;
                t.handshake(ssl::stream_base::server, hec);
                // A client that refuses the certificate ends the handshake with an error, so the
                // handler does not run for it.
                if (hec) return;
                PeerOver<ssl::stream<tcp::socket>> p(t);
                handler_(p);
            });
        }
    }
    UpstreamHandler handler_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::optional<ssl::context> tls_;
    // Atomic because the destructor sets it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::mutex openMu_;
    std::vector<tcp::socket*> open_;
};

// What the upstream received.
struct Seen {
    std::mutex mu;
    std::string method, target, body;
    std::vector<http::Header> headers;
    // Gives the first match without regard to case, or nullopt, which lets a test tell a missing
    // header from an empty one.
    std::optional<std::string> header(std::string_view name) {
        std::lock_guard l(mu);
        for (const auto& h : headers)
            if (boost::beast::iequals(h.name, name)) return h.value;
        return std::nullopt;
    }
    int count(std::string_view name) {
        std::lock_guard l(mu);
        int n = 0;
        for (const auto& h : headers) n += boost::beast::iequals(h.name, name);
        return n;
    }
};

// Reads one whole request and answers with `reply` (raw bytes).
UpstreamHandler recordAndReply(Seen& seen, std::string reply) {
    // `seen` is held by reference and `reply` by value. The handler returns after one request,
    // which ends the connection.
    return [&seen, reply](Peer& p) {
        auto s = p.stream();
        boost::beast::flat_buffer buf;
        bh::request_parser<bh::string_body> parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bh::read(s, buf, parser, ec);
        if (ec) return;
        {
            // Recorded before the reply goes out, so a client that has its reply finds the record
            // complete.
            std::lock_guard l(seen.mu);
            auto& m = parser.get();
            seen.method = std::string(m.method_string());
            seen.target = std::string(m.target());
            seen.body = m.body();
            // Without this, a second request would add its headers to those of the first, and the
            // counts would be wrong.
            seen.headers.clear();
            for (const auto& f : m) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        p.writeAll(reply, ec);
    };
}

// Returns 0 when no listener can be had, otherwise the port that callers connect to.
int startLocalServer(StreamHandler relay) {
    auto router = std::make_shared<Router>();
    router->handleStream("/api/app/", std::move(relay));
    auto l = listenTCP("127.0.0.1:0");
    if (!l) return 0;
    return test::serveUntilTestEnds(std::move(*l), router);
}

// The origin must be one that parses: EXPECT_TRUE does not stop the function, and `*o` is read
// right after it.
int relayTo(const std::string& origin, const std::string& caFile = {}) {
    auto o = relay::parseOrigin(origin);
    EXPECT_TRUE(o) << o.error();
    return startLocalServer(makeRelay(relay::UpstreamConfig{*o, caFile}));
}

// Headers that must reach the service, such as Authorization and x-hwid, mixed with ones that must
// not. X-Secret-Hop is dropped for one reason alone: the Connection header names it.
const std::vector<http::Header> kPageHeaders = {
    {"Origin", "http://127.0.0.1:47321"},
    {"Referer", "http://127.0.0.1:47321/index.html"},
    {"Authorization", "Bearer tok"},
    {"Accept", "application/json"},
    {"x-hwid", "lnx-0123"},
    {"Connection", "keep-alive, X-Secret-Hop"},
    {"X-Secret-Hop", "must not pass"},
    {"Keep-Alive", "timeout=5"},
    {"Proxy-Authorization", "Basic abc"},
    {"Te", "trailers"},
};

// A file that cannot be opened gives an empty text, so a count made on it is 0.
std::string readLog(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

// The good cases cover a port given and left out, a scheme in capitals, and an IPv6 host whose
// brackets stay in the Host form but not in the host itself.
TEST(Relay, ParsesOrigins) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        const char* port;
        const char* hostHeader;
        const char* path;
        const char* query;
    } good[] = {
        {"http://127.0.0.1:47400", "http", "127.0.0.1", "47400", "127.0.0.1:47400", "", ""},
        {"https://api.example.com", "https", "api.example.com", "443", "api.example.com", "", ""},
        {"HTTP://h", "http", "h", "80", "h", "", ""},
        {"https://[::1]:8443/base?k=v", "https", "::1", "8443", "[::1]:8443", "/base", "k=v"},
    };
    for (const auto& c : good) {
        auto o = relay::parseOrigin(c.text);
        ASSERT_TRUE(o) << c.text << ": " << o.error();
        EXPECT_EQ(o->scheme, c.scheme);
        EXPECT_EQ(o->host, c.host);
        EXPECT_EQ(o->port, c.port);
        EXPECT_EQ(o->hostHeader, c.hostHeader);
        EXPECT_EQ(o->path, c.path);
        EXPECT_EQ(o->query, c.query);
    }
    // The refusals cover a missing or foreign scheme, a missing host, a port above 65535 or with a
    // letter in it, user information, and a bracket left open.
    for (const char* bad : {"", "127.0.0.1:80", "ftp://h", "http://", "http://:80", "http://h:99999", "http://h:8x",
                            "http://user@h", "https://[::1"})
        EXPECT_FALSE(relay::parseOrigin(bad)) << bad;
}

// A lone "?" in the target means an empty query, so the result has no "?" at all. "/base" and
// "/base/" must come out the same.
TEST(Relay, JoinsPathAndQueryOntoTheOrigin) {
    struct Case {
        const char* origin;
        const char* target;
        const char* out;
    } cases[] = {
        {"http://h", "/api/app/me?a=1", "/api/app/me?a=1"},
        {"http://h", "/api/app/me", "/api/app/me"},
        {"http://h", "/api/app/me?", "/api/app/me"},
        {"http://h/base", "/api/app/me", "/base/api/app/me"},
        {"http://h/base/", "/api/app/me", "/base/api/app/me"},
        {"http://h?k=v", "/api/app/me", "/api/app/me?k=v"},
        {"http://h?k=v", "/api/app/me?a=1&b=2", "/api/app/me?k=v&a=1&b=2"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.method = "GET";
        r.target = c.target;
        r.remoteAddr = "127.0.0.1:5000";
        auto out = relay::rewriteRequest(*relay::parseOrigin(c.origin), r, false, std::nullopt);
        EXPECT_EQ(out.target, c.out) << c.origin << " + " << c.target;
    }
}

TEST(Relay, RewritesHeadersBothWaysOverHttp) {
    Seen seen;
    // The two cookie headers differ in case, to show that names are matched without it.
    // Content-Length is the 11 bytes of {"ok":true}.
    Upstream up(recordAndReply(seen,
                               "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Reply: yes\r\n"
                               "Connection: close, X-Reply-Hop\r\nX-Reply-Hop: no\r\nKeep-Alive: timeout=1\r\n"
                               "Set-Cookie: sid=1; Path=/\r\nset-cookie: other=2\r\nX-Content-Type-Options: x\r\n"
                               "Content-Length: 11\r\n\r\n{\"ok\":true}"));
    int port = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    auto c = test::Connection::open(port);
    ASSERT_TRUE(c) << c.error();
    auto withKey = kPageHeaders;
    // The key stands between two other cookies here, with no space after its semicolon, and alone
    // in the next header. The first must lose that one pair, and the second must vanish, which
    // leaves one Cookie header.
    withKey.push_back({"Cookie", "theme=dark; velkora_key=k1;lang=ru"});
    withKey.push_back({"Cookie", "velkora_key=k1"});
    withKey.push_back({"X-Velkora-Key", "k1"});
    ASSERT_TRUE(c->send(test::requestBytes("POST", "/api/app/me?x=1&y=%20z", withKey, "{\"q\":1}")));
    auto r = c->readReply();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_EQ(r->header("X-Reply"), "yes");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_FALSE(r->header("X-Reply-Hop"));
    EXPECT_FALSE(r->header("Keep-Alive"));
    EXPECT_TRUE(r->keepAlive) << "the service closing its side does not close the page's connection";
    // The service's reply never sets cookies on our origin, never runs as our page.
    EXPECT_FALSE(r->header("Set-Cookie"));
    // The service sent "x", so this shows the local server's value taking its place.
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Security-Policy"), "sandbox; frame-ancestors 'none'");
    // ...and never learns the run's key, while the page's other cookies pass.
    EXPECT_EQ(seen.header("Cookie"), "theme=dark; lang=ru");
    EXPECT_EQ(seen.count("Cookie"), 1);
    EXPECT_FALSE(seen.header("X-Velkora-Key"));

    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/app/me?x=1&y=%20z");
    EXPECT_EQ(seen.body, "{\"q\":1}");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(up.port));
    // The relay adds the origin's Host itself; a client's Host passed on as well would make this
    // 2.
    EXPECT_EQ(seen.count("Host"), 1);
    EXPECT_FALSE(seen.header("Origin"));
    EXPECT_FALSE(seen.header("Referer"));
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("x-hwid"), "lnx-0123");
    EXPECT_FALSE(seen.header("X-Secret-Hop"));
    EXPECT_FALSE(seen.header("Keep-Alive"));
    EXPECT_FALSE(seen.header("Proxy-Authorization"));
    EXPECT_FALSE(seen.header("Te"));
    // No list came in with the request, so the address stands alone, without the client's port.
    EXPECT_EQ(seen.header("X-Forwarded-For"), "127.0.0.1");
    // The 7 bytes of {"q":1}: a body length known in advance is passed on.
    EXPECT_EQ(seen.header("Content-Length"), "7");

    // The same connection goes on: a chunked body, and an earlier X-Forwarded-For kept in front.
    auto headers = kPageHeaders;
    headers.push_back({"Transfer-Encoding", "chunked"});
    headers.push_back({"X-Forwarded-For", "10.1.2.3"});
    // Two chunks, of 4 and 3 bytes, which the upstream must see joined as "abcdefg".
    ASSERT_TRUE(c->send(test::requestBytes("PUT", "/api/app/devices", headers, "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n")));
    auto r2 = c->readReply();
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(r2->status, 201);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, "abcdefg");
    EXPECT_EQ(seen.header("X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
}

// One upstream is called in three ways: with a trusted authority and the right name, with an
// unknown authority, and with the wrong name. To the page, the last two must look like a service
// that cannot be reached.
TEST(Relay, HttpsWithTheCertificateCheckedAgainstTrustedRootsAndTheName) {
    TestPKI pki;
    Seen seen;
    Upstream up(recordAndReply(seen, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), &pki);
    auto logFile = std::filesystem::temp_directory_path() / ("velkora-relay-tls-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(logOpen(logFile));

    int trusted = relayTo("https://localhost:" + std::to_string(up.port), pki.caFile);
    auto ok = test::request(trusted, "GET", "/api/app/config", kPageHeaders);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(seen.target, "/api/app/config");
    EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(up.port));

    // Only the system's roots: the test authority is unknown.
    int untrusted = relayTo("https://localhost:" + std::to_string(up.port));
    auto refused = test::request(untrusted, "GET", "/api/app/config", kPageHeaders);
    ASSERT_TRUE(refused) << refused.error();
    // The certificate is refused before a request could be sent, so this 502 is the relay's own
    // and carries its mark.
    EXPECT_EQ(refused->status, 502);
    EXPECT_EQ(refused->body, "");
    EXPECT_EQ(refused->header("X-Velkora-Relay"), "unreachable");

    // Trusted authority, but the certificate does not name 127.0.0.1.
    int wrongName = relayTo("https://127.0.0.1:" + std::to_string(up.port), pki.caFile);
    auto mismatch = test::request(wrongName, "GET", "/api/app/config", kPageHeaders);
    ASSERT_TRUE(mismatch) << mismatch.error();
    EXPECT_EQ(mismatch->status, 502);
    EXPECT_EQ(mismatch->header("X-Velkora-Relay"), "unreachable");

    auto log = readLog(logFile);
    // The text is in memory by now, so the log can be turned away from the file and the file
    // removed before the checks.
    logOpen("/nonexistent-dir/x.log");
    std::filesystem::remove(logFile);
    // One line for each of the two refused calls; the accepted call must add none.
    EXPECT_EQ(countOf(log, "http: proxy error: tls handshake"), 2) << log;
    EXPECT_EQ(countOf(log, "certificate verify failed"), 2) << log;
}

TEST(Relay, UnreachableServiceGives502WithEmptyBodyAndOneLogLinePerCall) {
    int deadPort;
    {
        // The acceptor is closed at the end of this block, which leaves a port number that nothing
        // listens on, so a connect to it is refused.
        asio::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        deadPort = a.local_endpoint().port();
    }
    auto logFile = std::filesystem::temp_directory_path() / ("velkora-relay-502-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(logOpen(logFile));
    int port = relayTo("http://127.0.0.1:" + std::to_string(deadPort));
    auto c = test::Connection::open(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(test::requestBytes("GET", "/api/app/me", kPageHeaders, "")));
    // Compared as raw text, which also fixes the order of the headers and shows that nothing
    // follows the empty body.
    EXPECT_EQ(c->readFor(500ms), "HTTP/1.1 502 Bad Gateway\r\nX-Velkora-Relay: unreachable\r\nX-Content-Type-Options: nosniff\r\n"
              "Content-Security-Policy: sandbox; frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n"
              "Referrer-Policy: same-origin\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n");
    // Sent on the same connection, to show that the 502 before it left the connection usable.
    ASSERT_TRUE(c->send(test::requestBytes("POST", "/api/app/auth/code", kPageHeaders, "{}")));
    auto r = c->readReply();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("X-Velkora-Relay"), "unreachable");
    // The .invalid domain is reserved and does not resolve, so this call fails at the name lookup,
    // before any connect.
    auto unresolvable = relayTo("http://velkora-no-such-host.invalid");
    auto r3 = test::request(unresolvable, "GET", "/api/app/me", kPageHeaders);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 502);
    EXPECT_EQ(r3->header("X-Velkora-Relay"), "unreachable");

    auto log = readLog(logFile);
    logOpen("/nonexistent-dir/x.log");
    std::filesystem::remove(logFile);
    // Three failed calls make three lines: two refused connects and one failed lookup. The newline
    // count shows that nothing else was logged.
    EXPECT_EQ(countOf(log, "http: proxy error:"), 3) << log;
    EXPECT_EQ(countOf(log, " http: proxy error: dial tcp 127.0.0.1:" + std::to_string(deadPort) + ": "), 2) << log;
    EXPECT_EQ(countOf(log, "\n"), 3);
}

// The service's own failures are its answer, passed on as they are: only the relay's
// failure to get one is marked, and a service cannot fake that mark.
TEST(Relay, TheServicesOwnErrorRepliesPassUnmarked) {
    // The first case has the same status and the same empty body as the relay's own failure, so
    // the missing mark is all that tells them apart.
    struct Case {
        const char* reply;
        int status;
    } cases[] = {
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 502},
        {"HTTP/1.1 502 Bad Gateway\r\nX-Velkora-Relay: unreachable\r\nContent-Length: 0\r\n\r\n", 502},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
         "{\"error\":\"busy\"}",
         503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Seen seen;
        Upstream up(recordAndReply(seen, c.reply));
        auto r = test::request(relayTo("http://127.0.0.1:" + std::to_string(up.port)), "GET", "/api/app/me", kPageHeaders);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_FALSE(r->header("X-Velkora-Relay"));
        EXPECT_EQ(seen.target, "/api/app/me") << "the service did answer";
    }
}

// A reply and a request body each pass through in pieces: the far side sees the
// first piece while the other end has not yet sent the rest. Holding a whole body
// in memory would deadlock here.
TEST(Relay, StreamsHundredMegabyteBodiesBothWays) {
    constexpr std::uint64_t kSize = 100ull * 1024 * 1024;
    // Each promise holds one side back: the client sends the rest of its body after the first, and
    // the upstream the rest of its reply after the second.
    std::promise<void> firstPieceArrived;
    std::promise<void> clientSawFirstPiece;
    std::atomic<std::uint64_t> upstreamGot{0};
    std::atomic<bool> upstreamBodyIntact{true};
    Upstream up([&](Peer& p) {
        auto s = p.stream();
        boost::beast::flat_buffer buf;
        bh::request_parser<bh::buffer_body> parser;
        // Beast limits a request body to 1 MiB by default, which would end this upload early.
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bh::read_header(s, buf, parser, ec);
        if (ec) return;
        std::vector<char> piece(65536);
        bool signalled = false;
        std::uint64_t got = 0;
        while (!parser.is_done()) {
            // buffer_body writes into memory lent to it and changes both fields as it fills, so
            // they are set again before each read.
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            bh::read(s, buf, parser, ec);
            // need_buffer means that the lent piece is full, not that reading failed.
            if (ec == bh::error::need_buffer) ec = {};
            if (ec) return;
            // `size` now holds the unused rest, so the difference is what arrived: 65536 lent and
            // 536 left means 65000 bytes.
            std::size_t n = piece.size() - parser.get().body().size;
            // Byte k of the body must be 'a' + k % 26, the pattern that fillPiece writes, so
            // damaged or misplaced bytes show up.
            for (std::size_t i = 0; i < n; ++i)
                if (piece[i] != static_cast<char>('a' + (got + i) % 26)) upstreamBodyIntact = false;
            got += n;
            // A promise can be set once; a second set_value would throw.
            if (!signalled && got > 0) {
                signalled = true;
                firstPieceArrived.set_value();
            }
        }
        // Stored before the reply starts, so the count is final by the time the client has read
        // the reply.
        upstreamGot = got;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
        p.writeAll(head, ec);
        std::string chunk(1024 * 1024, 'z');
        p.writeAll(chunk, ec);
        // The remaining 99 MiB wait here until the client has the first.
        clientSawFirstPiece.get_future().wait();
        // The total is a multiple of the chunk size, so 99 more chunks meet the announced length
        // exactly.
        for (std::uint64_t sent = chunk.size(); sent < kSize && !ec; sent += chunk.size()) p.writeAll(chunk, ec);
    });
    int port = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    auto c = test::Connection::open(port, 30s);
    ASSERT_TRUE(c);
    std::string body(1024 * 1024, ' ');
    // Takes the offset within the whole body, because 1 MiB is no multiple of 26: 1048576 % 26 is
    // 22, so the second piece starts with 'w', not 'a'.
    auto fillPiece = [&](std::uint64_t offset) {
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (offset + i) % 26);
    };
    fillPiece(0);
    // The head announces all 100 MiB but only the first one goes with it; the loop below therefore
    // starts at body.size().
    ASSERT_TRUE(c->send(test::requestBytes("POST", "/api/app/upload",
                                           {{"Content-Length", std::to_string(kSize)}}, body)));
    ASSERT_EQ(firstPieceArrived.get_future().wait_for(20s), std::future_status::ready)
        << "the request body was not passed on before its end";
    for (std::uint64_t sent = body.size(); sent < kSize; sent += body.size()) {
        fillPiece(sent);
        ASSERT_TRUE(c->send(body));
    }
    // Read the reply head and the first megabyte by hand, before the upstream sends more.
    std::string first;
    // True once the head and a full MiB after it have come; the 4 is the length of the blank line
    // that ends the head.
    auto haveFirstPiece = [&] {
        auto end = first.find("\r\n\r\n");
        return end != std::string::npos && first.size() >= end + 4 + 1024 * 1024;
    };
    while (!haveFirstPiece()) {
        auto more = c->readSome();
        ASSERT_FALSE(more.empty()) << "the reply was not passed on before its end";
        first += more;
    }
    clientSawFirstPiece.set_value();
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(first.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
    // Part of the body came in along with the head, so it is counted before reading on.
    std::uint64_t received = first.size() - (first.find("\r\n\r\n") + 4);
    while (received < kSize) {
        auto more = c->readSome();
        ASSERT_FALSE(more.empty());
        received += more.size();
    }
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(upstreamGot, kSize);
    EXPECT_TRUE(upstreamBodyIntact);
}

// When the page leaves, the relay must give up its connection to the service and the thread that
// served the call. Both ways of leaving are tried five times, so that even a single leak in each
// call would add up.
TEST(Relay, ClientsThatVanishMidStreamLeaveNothingBehind) {
    std::atomic<int> upstreamDone{0};
    // Reads the request head, then sends a reply without end until the relay hangs up.
    Upstream up([&](Peer& p) {
        auto s = p.stream();
        boost::beast::flat_buffer buf;
        bh::request_parser<bh::empty_body> parser;
        boost::system::error_code ec;
        bh::read_header(s, buf, parser, ec);
        if (!ec) {
            p.writeAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ec);
            // A chunk's size line is hexadecimal: 10000 stands for the 65536 bytes that follow.
            std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
            while (!ec) p.writeAll(piece, ec);
        }
        // Reached on both paths, after a failed header read as well, so it counts each service
        // connection that has ended.
        ++upstreamDone;
    });
    int port = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    {
        // Warm up, so lazily made process-wide things do not count as leaks.
        auto c = test::Connection::open(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(test::requestBytes("GET", "/api/app/warm", {}, "")));
        EXPECT_FALSE(c->readSome().empty());
    }
    const int threads = test::settledThreads(), fds = test::openDescriptors();
    const int doneBefore = upstreamDone;

    for (int i = 0; i < 5; ++i) {
        // Gone while the reply streams.
        auto c = test::Connection::open(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(test::requestBytes("GET", "/api/app/stream", {}, "")));
        EXPECT_FALSE(c->readSome().empty());
    }
    for (int i = 0; i < 5; ++i) {
        // Gone in the middle of its request body.
        auto c = test::Connection::open(port);
        ASSERT_TRUE(c);
        // Announces 10000000 bytes and sends 1000, so the relay is still owed most of the body
        // when the page goes.
        ASSERT_TRUE(c->send("POST /api/app/upload HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: 10000000\r\n\r\n" +
                            std::string(1000, 'u')));
    }
    // The upstream's threads end in their own time, so the count is polled, for ten seconds at
    // most.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (upstreamDone < doneBefore + 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // At least five, not exactly: the uploads cut short may have reached the service too, and are
    // then counted as well.
    EXPECT_GE(upstreamDone, doneBefore + 5) << "the relay let go of the service when the page left";
    EXPECT_TRUE(test::backTo(fds, threads)) << "descriptors " << test::openDescriptors() << " (were " << fds
                                            << "), threads " << test::liveThreads() << " (were " << threads << ")";
}

// A service that keeps its connections and answers every request on them with
// `reply`; once `dropAfterReply` is set, it drops each connection after its reply
// without saying so, as services drop idle connections.
UpstreamHandler keepAnswering(std::atomic<int>& connections, std::atomic<int>& requests, std::string reply,
                              const std::atomic<bool>* dropAfterReply = nullptr) {
    // Connections and requests are counted apart, which lets a test tell reuse from new
    // connections: 3 requests on 1 connection mean that it was kept.
    return [&connections, &requests, reply, dropAfterReply](Peer& p) {
        ++connections;
        auto s = p.stream();
        boost::beast::flat_buffer buf;
        for (;;) {
            // A parser serves one message, so each turn makes a new one. The buffer stays outside
            // the loop, as it may already hold bytes of the next request.
            bh::request_parser<bh::string_body> parser;
            boost::system::error_code ec;
            bh::read(s, buf, parser, ec);
            if (ec) return;
            ++requests;
            p.writeAll(reply, ec);
            // The flag is read anew after each reply, so setting it during a test also affects
            // connections that are already open.
            if (ec || (dropAfterReply && *dropAfterReply)) return;
        }
    };
}

TEST(Relay, ReusesKeptAliveServiceConnectionsAndRecoversFromDroppedOnes) {
    std::atomic<int> connections{0}, requests{0};
    std::atomic<bool> dropAfterReply{false};
    Upstream up(keepAnswering(connections, requests, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &dropAfterReply));
    int port = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    for (int i = 0; i < 3; ++i) {
        auto r = test::request(port, "GET", "/api/app/me");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(connections, 1) << "one kept-alive connection carried all three";

    // From here on a connection ends after its reply, so the relay may be holding an idle one that
    // the service has already dropped.
    dropAfterReply = true;
    auto r = test::request(port, "GET", "/api/app/me");  // the idle connection is dropped after this
    ASSERT_TRUE(r) << r.error();
    for (int i = 0; i < 3; ++i) {
        // Gives the drop time to reach the relay before the next call picks a connection.
        std::this_thread::sleep_for(50ms);
        auto again = test::request(port, "GET", "/api/app/me");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(again->body, "ok");
    }
    // Calls that are not safe to repeat always take a fresh connection.
    dropAfterReply = false;
    const int before = connections;
    // The POST without a body and the DELETE show that the method decides, not whether there is a
    // body.
    for (auto [method, body] : {std::pair{"POST", "{}"}, std::pair{"POST", ""}, std::pair{"DELETE", ""}}) {
        auto r2 = test::request(port, method, "/api/app/me", {}, body);
        ASSERT_TRUE(r2) << r2.error();
        EXPECT_EQ(r2->status, 200);
    }
    EXPECT_EQ(connections, before + 3);
    // 3 + 1 + 3 + 3 calls: each reached the service once, so no repeat was sent to it twice.
    EXPECT_EQ(requests, 10);
}

// A 1xx reply is not the final one, so the relay must read on to the 200 behind it. The second
// call shows that no bytes were left over to spoil the kept connection.
TEST(Relay, InterimRepliesOfTheServiceAreSkippedAndItsConnectionIsKept) {
    std::atomic<int> connections{0}, requests{0};
    // Early hints and the reply in one write, so the reply's head waits in the
    // relay's buffer while the hints are read.
    Upstream up(keepAnswering(connections, requests,
                              "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok"));
    int port = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    for (int i = 0; i < 2; ++i) {
        auto r = test::request(port, "GET", "/api/app/me");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
        EXPECT_EQ(r->header("X-Final"), "yes");
        EXPECT_EQ(r->header("Link"), std::nullopt) << "a hint is not part of the reply";
    }
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(connections, 1);
}

// A service that accepts and never answers, one that answers the head and then
// stalls, and one whose connections never complete (its listener's queue is full,
// so the system drops the handshake, as a blocked address does): each call ends in
// the relay's usual error within its limit, and no thread stays behind.
TEST(Relay, ServicesThatNeverAnswerEndInTheErrorReplyWithinTheLimits) {
    asio::io_context ioc;
    tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Holding the sockets keeps them open. If they were closed, the relay would see the end of the
    // connection at once and its time limits would not be tested.
    std::vector<tcp::socket> held;  // accepted and left unanswered
    tcp::acceptor stalling(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A queue of one, filled before the test: further handshakes go unanswered.
    int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system pick one, and getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux admits one connection more than the backlog says, so 0 leaves room for exactly one.
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
    const int fullPort = ntohs(addr.sin_port);
    // Stays open to the end of the test, because the queue must still be full when the last case
    // connects.
    auto filler = test::Connection::open(fullPort);  // the one the queue holds
    ASSERT_TRUE(filler) << filler.error();

    // Accepts what the cases below bring, in their order: two calls on `silent`, then one on
    // `stalling`. If one of them never came, join would wait for it.
    std::thread service([&] {
        for (int i = 0; i < 2; ++i) {
            tcp::socket s(ioc);
            silent.accept(s);
            held.push_back(std::move(s));
        }
        tcp::socket s(ioc);
        stalling.accept(s);
        boost::system::error_code ec;
        // Announces 100 bytes and sends 4, so the relay has a head to pass on and then waits for
        // the other 96.
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")), ec);
        held.push_back(std::move(s));
    });

    auto logFile = std::filesystem::temp_directory_path() / ("velkora-relay-limits-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(logOpen(logFile));
    auto relayWith = [](int port) {
        auto o = relay::parseOrigin("http://127.0.0.1:" + std::to_string(port));
        relay::UpstreamConfig config{*o, {}};
        // Both limits are shortened to keep the test quick. The dropped handshake is measured
        // against the first, the silent and stalling services against the second.
        config.connectLimit = 600ms;
        config.progressLimit = 800ms;
        return startLocalServer(makeRelay(config));
    };
    struct Case {
        const char* name;
        int port;
        const char* method;
        std::chrono::milliseconds limit;
        int status;  // 0: the reply is cut
    } cases[] = {
        {"accepts, never answers (GET)", relayWith(silent.local_endpoint().port()), "GET", 800ms, 502},
        {"accepts, never answers (POST)", relayWith(silent.local_endpoint().port()), "POST", 800ms, 502},
        {"answers the head, then stalls", relayWith(stalling.local_endpoint().port()), "GET", 800ms, 0},
        {"handshake dropped", relayWith(fullPort), "GET", 600ms, 502},
    };
    // The servers' loops are up: the count to come back to, with the one thread that
    // watches every call's limits (started by the first call that needs it).
    const int threads = test::settledThreads() + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto conn = test::Connection::open(c.port);
        ASSERT_TRUE(conn);
        // The first letter tells POST from GET, so just the POST carries a body.
        ASSERT_TRUE(conn->send(test::requestBytes(c.method, "/api/app/me", kPageHeaders, c.method[0] == 'P' ? "{}" : "")));
        if (c.status) {
            auto r = conn->readReply();
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, "");
            EXPECT_EQ(r->header("X-Velkora-Relay"), "unreachable");
        } else {
            // The 200 was already passed on when the service stalled, so a 502 is no longer
            // possible: the page gets the 4 bytes that came, and then the connection closes.
            auto all = conn->readToClose();
            ASSERT_TRUE(all) << all.error();
            EXPECT_NE(all->find("200 OK"), std::string::npos);
            EXPECT_TRUE(all->ends_with("part")) << "cut where the service stopped";
        }
        auto took = std::chrono::steady_clock::now() - started;
        // An 800 ms limit accepts 750 to 3800 ms. The small margin below allows for timer
        // rounding, the wide one above for a busy machine.
        EXPECT_GE(took, c.limit - 50ms);
        EXPECT_LT(took, c.limit + 3s);
    }
    service.join();
    // The sockets in `held` are still open, so the descriptor bound is set out of reach and the
    // thread count is what matters.
    EXPECT_TRUE(test::backTo(1 << 20, threads)) << "threads " << test::liveThreads() << " (were " << threads << ")";

    auto log = readLog(logFile);
    logOpen("/nonexistent-dir/x.log");
    std::filesystem::remove(logFile);
    // Two lines for three calls that timed out while reading: the stalled one failed after its
    // head was passed on, and makeRelay logs nothing then.
    EXPECT_EQ(countOf(log, " http: proxy error: read: i/o timeout\n"), 2) << log;
    EXPECT_EQ(countOf(log, " http: proxy error: dial tcp 127.0.0.1:" + std::to_string(fullPort) + ": i/o timeout\n"), 1)
        << log;
    ::close(full);
}

// The headers every reply carries come from one place, whatever made the reply:
// the program's pages, note page and redirect, the bridge, the flags, the errors of
// every route and of the server itself, and the service's replies streamed
// through the relay, whose own attempts at these headers are overruled.
TEST(ReplyHeaders, EveryKindOfReplyCarriesThem) {
    // The defaults describe the program's own replies. `service` marks replies on the relay's
    // route, even when the call is refused before it gets to the service.
    struct Expected {
        bool service = false;
        std::string cache = "no-store";
    };
    auto check = [](const test::Reply& r, const Expected& e) {
        // Gathered into a list because this header may rightly come twice, while the other four
        // must come once.
        std::vector<std::string> policies;
        std::map<std::string, int> seen;
        for (const auto& h : r.headers) {
            auto name = boost::beast::string_view(h.name);
            for (const char* n : {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Cache-Control"})
                if (boost::beast::iequals(name, n)) ++seen[n];
            if (boost::beast::iequals(name, "Content-Security-Policy")) policies.push_back(h.value);
        }
        // Indexing the map gives 0 for a name that was not met, so a missing header fails here as
        // surely as a doubled one.
        for (const char* n : {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Cache-Control"})
            EXPECT_EQ(seen[n], 1) << n;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
        EXPECT_EQ(r.header("Cache-Control"), e.cache);
        // The service's own policy may stand beside ours, so ours is searched for in the list; a
        // reply of the program must have that one policy and no other.
        if (e.service) {
            EXPECT_NE(std::find(policies.begin(), policies.end(), "sandbox; frame-ancestors 'none'"), policies.end());
        } else {
            EXPECT_EQ(policies, std::vector<std::string>{"frame-ancestors 'none'"});
        }
    };

    // The routes and the withKey header must share this value, or the cases that expect to be let
    // in would get 403.
    const std::string key(64, 'k');
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error();
    const int program = test::serveUntilTestEnds(std::move(*l), buildRoutes(key));
    const std::vector<http::Header> withKey{{"X-Velkora-Key", key}};
    struct Case {
        const char* what;
        const char* method;
        std::string target;
        std::vector<http::Header> headers;
        int status;
        Expected expected;
    };
    // The expected status shows that a request took the path its name says; without it, an error
    // reply with the right headers would pass for the page. The redirect needs a ticket that was
    // just issued.
    const Case cases[] = {
        {"page", "GET", "/", withKey, 200, {}},
        {"script", "GET", "/app.js", {}, 200, {}},
        {"page miss", "GET", "/nothing-here", {}, 404, {}},
        {"note page", "GET", "/", {}, 403, {}},
        {"redirect", "GET", "/?ticket=" + launchTickets().issue().value_or(""), {}, 303, {}},
        {"flag", "GET", "/flags/ru.svg", {}, 200, {false, "max-age=86400"}},
        {"flag miss", "GET", "/flags/none.svg", {}, 404, {}},
        {"bridge", "POST", "/bridge/version", withKey, 200, {}},
        {"bridge miss", "POST", "/bridge/nope", withKey, 404, {}},
        {"bridge method", "GET", "/bridge/quit", withKey, 405, {}},
        {"bridge without the key", "POST", "/bridge/state", {}, 403, {}},
        {"relay without the key", "GET", "/api/app/me", {}, 403, {true}},
        {"guard", "GET", "/", {{"Host", "127.0.0.2:47321"}}, 403, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = test::rawRequest(program, c.method, c.target, c.headers);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status);
        check(*r, c.expected);
    }
    {
        SCOPED_TRACE("malformed request");
        auto c = test::Connection::open(program);
        ASSERT_TRUE(c) << c.error();
        // This is no HTTP request line, so the server has to answer by itself, before any route
        // can be chosen.
        ASSERT_TRUE(c->send("NOT A REQUEST\r\n\r\n"));
        auto r = c->readReply();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 400);
        check(*r, {});
    }

    // The service tries every one of these headers itself, on a reply streamed in
    // pieces; its own policy stays beside ours.
    Seen seen;
    // The chunks of 3, 5 and 1 bytes cut through a tag: "<p>", "hi</p" and ">" must join to
    // "<p>hi</p>".
    Upstream up(recordAndReply(seen,
                               "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: SAMEORIGIN\r\n"
                               "Content-Security-Policy: default-src 'none'\r\nCache-Control: max-age=600\r\n"
                               "Referrer-Policy: unsafe-url\r\nX-Content-Type-Options: x\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n3\r\n<p>\r\n5\r\nhi</p\r\n1\r\n>\r\n0\r\n\r\n"));
    const int relayed = relayTo("http://127.0.0.1:" + std::to_string(up.port));
    {
        SCOPED_TRACE("streamed service reply");
        auto r = test::request(relayed, "GET", "/api/app/page", kPageHeaders);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "<p>hi</p>");
        // The check wants four of the headers exactly once, so the service's values must be
        // replaced, not just joined by ours.
        check(*r, {true});
        int policies = 0;
        for (const auto& h : r->headers) policies += boost::beast::iequals(h.name, "Content-Security-Policy");
        // Browsers enforce all the policies they are given, so the service's own one can add
        // limits but not loosen ours.
        EXPECT_EQ(policies, 2);
    }
    {
        SCOPED_TRACE("unreachable service");
        // With the key the call gets past the check that gave 403 above, and the 502 written by
        // the relay must carry the headers too.
        auto r = test::rawRequest(program, "GET", "/api/app/me", withKey);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 502);
        check(*r, {true});
    }
}
