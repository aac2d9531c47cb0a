// The relay's name lookup gives up at its limit, keeps its stray threads few, and
// hands back what the resolver found or why it found nothing.
#include "app/name_lookup_posix.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace velkora::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A DNS server whose packets are dropped: every lookup waits until the test lets go.
struct BlockedResolver {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int calls = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    Resolve resolve() {
        return [gate = gate](const std::string&, const std::string&) -> std::expected<Endpoints, std::string> {
            std::unique_lock lock(gate->mu);
            ++gate->calls;
            gate->cv.wait(lock, [&] { return gate->open; });
            return std::unexpected(std::string("Host not found (authoritative)"));
        };
    }
    void release() {
        {
            std::lock_guard lock(gate->mu);
            gate->open = true;
        }
        gate->cv.notify_all();
    }
    ~BlockedResolver() { release(); }
};

TEST(NameLookup, ABlockedResolverEndsInATimeoutAtTheLimitAndItsThreadComesBack) {
    BlockedResolver blocked;
    const auto before = lookupsRunning();
    auto start = Clock::now();
    auto r = lookupWithin("service.blocked", "443", 300ms, blocked.resolve());
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lookup service.blocked: i/o timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(lookupsRunning(), before + 1);  // still waiting on the resolver
    blocked.release();
    EXPECT_TRUE(test::eventually([&] { return lookupsRunning() == before; }));
}

TEST(NameLookup, BeyondTheStrayLookupsAllowedANewOneFailsAtOnceUntilTheyEnd) {
    BlockedResolver blocked;
    ASSERT_TRUE(test::eventually([] { return lookupsRunning() == 0; }));
    for (std::size_t i = 0; i < kLookupsAtOnce; ++i)
        ASSERT_FALSE(lookupWithin("service.blocked", "443", 1ms, blocked.resolve()));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(blocked.gate->mu);
        return blocked.gate->calls == static_cast<int>(kLookupsAtOnce);
    }));
    auto start = Clock::now();
    auto refused = lookupWithin("service.blocked", "443", 5s, blocked.resolve());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "lookup service.blocked: too many lookups waiting");
    EXPECT_LT(Clock::now() - start, 1s);
    blocked.release();
    ASSERT_TRUE(test::eventually([] { return lookupsRunning() == 0; }));
    auto later = lookupWithin("localhost", "80", 5s);
    EXPECT_TRUE(later) << later.error();
}

TEST(NameLookup, AnswersAndErrorsOfTheResolverAndAddressesThatNeedNone) {
    auto found = [](const std::string&, const std::string&) -> std::expected<Endpoints, std::string> {
        return Endpoints{{boost::asio::ip::make_address("192.0.2.7"), 8443}};
    };
    auto r = lookupWithin("svc.example", "8443", 5s, found);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().address().to_string(), "192.0.2.7");

    auto missing = [](const std::string&, const std::string&) -> std::expected<Endpoints, std::string> {
        return std::unexpected(std::string("Host not found (authoritative)"));
    };
    auto m = lookupWithin("nowhere.example", "443", 5s, missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "lookup nowhere.example: Host not found (authoritative)");

    // An address is used as it is; the resolver is never asked.
    auto never = [](const std::string& host, const std::string&) -> std::expected<Endpoints, std::string> {
        ADD_FAILURE() << "resolver asked for " << host;
        return std::unexpected(std::string("asked"));
    };
    struct Case {
        const char* host;
        const char* port;
        const char* address;  // nullptr: an error
    };
    for (auto [host, port, address] : {Case{"127.0.0.1", "47321", "127.0.0.1"}, Case{"::1", "443", "::1"},
                                       Case{"127.0.0.1", "80x", nullptr}, Case{"127.0.0.1", "65536", nullptr},
                                       Case{"127.0.0.1", "", nullptr}}) {
        auto a = lookupWithin(host, port, 5s, never);
        if (address) {
            ASSERT_TRUE(a) << host << " " << a.error();
            EXPECT_EQ(a->front().address().to_string(), address);
            EXPECT_EQ(std::to_string(a->front().port()), port);
        } else {
            ASSERT_FALSE(a) << host << ":" << port;
            EXPECT_EQ(a.error(), std::string("lookup ") + host + ": bad port " + port);
        }
    }

    // The system's own resolver, for a name every machine knows.
    auto local = lookupWithin("localhost", "80", 5s);
    ASSERT_TRUE(local) << local.error();
    EXPECT_TRUE(local->front().address().is_loopback());
}

}  // namespace
}  // namespace velkora::relay
