#pragma once
// Waiting in tests on both systems for what another process or thread brings about.
#include <chrono>
#include <thread>

namespace velkora::test {

// Polls until `done` holds or the time is up; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace velkora::test
