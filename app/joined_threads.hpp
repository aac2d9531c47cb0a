#pragma once
// Threads that are all joined, never detached, so none of them outlives its owner.
// One that has ended is joined when the next one starts (a thread that had to
// wait for another's end would stay alive itself), and joinAll() joins the rest.
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velkora {

class JoinedThreads {
public:
    JoinedThreads() = default;
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;
    ~JoinedThreads() { joinAll(); }

    // Runs `work` on a thread of its own; std::system_error when none is to be had.
    template <class Work>
    void start(Work work) {
        joinEnded();
        std::lock_guard lock(mu_);
        auto self = threads_.emplace(threads_.end());
        try {
            // It reports its end under the same lock, so never before it is stored here.
            *self = std::thread([this, self, work = std::move(work)]() mutable {
                work();
                std::lock_guard ending(mu_);
                if (!joining_) ended_.push_back(self);
            });
        } catch (...) {
            threads_.erase(self);
            throw;
        }
    }

    // Joins every thread, those started while it waits too.
    void joinAll() {
        for (;;) {
            std::list<std::thread> all;
            {
                std::lock_guard lock(mu_);
                joining_ = true;  // from now on the threads leave their joins to this
                all.swap(threads_);
                ended_.clear();
            }
            if (all.empty()) return;
            for (auto& t : all)
                if (t.joinable()) t.join();
        }
    }

private:
    using Iterator = std::list<std::thread>::iterator;

    void joinEnded() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu_);
            for (auto it : ended_) {
                done.push_back(std::move(*it));
                threads_.erase(it);
            }
            ended_.clear();
        }
        // Each has returned from its work, or is about to.
        for (auto& t : done) t.join();
    }

    std::mutex mu_;
    std::list<std::thread> threads_;  // guarded by mu_, as are ended_ and joining_
    std::vector<Iterator> ended_;     // returned, not joined yet
    bool joining_ = false;
};

}  // namespace velkora
