#pragma once
// Local servers a test starts, ended when that test ends: their connections and
// threads never reach into the next test, nor past the end of the process (where a
// thread still in the middle of a TLS exchange would leave OpenSSL's per-thread
// state behind for the leak checker). Only for test programs built with gtest.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "app/server.hpp"

namespace velkora::test {

class TestServers : public ::testing::EmptyTestEventListener {
public:
    static TestServers& instance() {
        // Owned by gtest's listener list once appended.
        static auto* servers = [] {
            auto* s = new TestServers;
            ::testing::UnitTest::GetInstance()->listeners().Append(s);
            return s;
        }();
        return *servers;
    }
    int start(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router, const ServerLimits& limits) {
        auto server = std::make_unique<Server>(std::move(listener), std::move(router), limits);
        const int port = server->port();
        std::lock_guard lock(mu_);
        servers_.push_back(std::move(server));
        return port;
    }
    // Ends them all now (a test that counts threads or descriptors after its servers).
    void stopAll() {
        std::vector<std::unique_ptr<Server>> ending;
        {
            std::lock_guard lock(mu_);
            ending.swap(servers_);
        }
        ending.clear();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { stopAll(); }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Server>> servers_;
};

// Serves on a listener until the running test ends; the listener's port.
inline int serveUntilTestEnds(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router,
                              const ServerLimits& limits = {}) {
    return TestServers::instance().start(std::move(listener), std::move(router), limits);
}

// Registered before the tests start: a listener appended while a test runs would
// miss that test's end.
inline const bool kTestServersListening = (TestServers::instance(), true);

}  // namespace velkora::test
