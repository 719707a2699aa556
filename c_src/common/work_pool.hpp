// Worker threads that share out the blocks of a call without a barrier.
//
// A fork-join team ends with every member checking in, so one member that another process
// keeps off its CPU holds the whole call up for a time slice of the scheduler, several
// milliseconds, at every join. Here the call returns as soon as every block it started has
// finished: a worker that wakes late finds nothing left and goes back to sleep, and a busy
// machine costs at most the block a preempted worker holds. A worker that has finished watches
// for the next call for half a millisecond (waking a sleeping thread costs tens of
// microseconds, more than a call of 100 000 points on 15 threads takes), then sleeps on a
// condition variable.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ld {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

class work_pool {
public:
    // The process's pool, never destroyed: at exit its workers sleep or watch and the process
    // ends around them, and a child forked from a process with workers (which computes on its
    // own thread) holds handles of threads it does not have, which it must never join.
    static work_pool& instance() {
        static work_pool* const pool = new work_pool;
        return *pool;
    }

    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;

    // body(b) for every block b in [0, blocks), on the calling thread and up to threads − 1
    // workers; the caller polls stop() between its blocks, and once it returns true no block
    // is started any more (those under way finish) and run returns false. An exception from
    // a block stops the call the same way and is rethrown here, once no block is under way.
    template <class Body, class Stop>
    bool run(std::int64_t blocks, int threads, Body&& body, Stop&& stop) {
        auto task = std::make_shared<job>();
        task->blocks = blocks;
        task->context = &body;
        task->call = [](void* context, std::int64_t b) { (*static_cast<Body*>(context))(b); };
        const int helpers = threads > 1 && blocks > 1
                                ? static_cast<int>(std::min<std::int64_t>(threads, blocks)) - 1
                                : 0;
        if (helpers > 0) publish(task, helpers);
        bool stopped = false;
        for (;;) {
            const std::int64_t b = task->claim();
            if (b < 0) break;
            const bool ran = task->run_block(b);
            if (!ran || stop()) {
                stopped = true;
                break;
            }
        }
        // Claim what is left, so that no worker starts another block, then wait for those
        // under way: they use the caller's data.
        const std::int64_t started =
            std::min(task->next.fetch_add(blocks, std::memory_order_relaxed), blocks);
        // Spin rather than yield: yielding hands the CPU to whatever else is runnable on it,
        // another process's time slice, while the blocks under way finish in microseconds.
        const auto patience = std::chrono::steady_clock::now() + watch_time;
        for (int spins = 0; task->done.load(std::memory_order_acquire) < started; ++spins) {
            spin_pause();
            if (spins % 256 == 255 && std::chrono::steady_clock::now() > patience)
                std::this_thread::yield();
        }
        if (helpers > 0) {
            std::lock_guard<spin_lock> hold(slot_);
            if (current_ == task) current_.reset();
        }
        if (task->failed.load(std::memory_order_acquire)) std::rethrow_exception(task->error);
        return !stopped;
    }

private:
    struct job {
        // On lines of their own: every claim writes `next`, every finished block `done`.
        alignas(64) std::atomic<std::int64_t> next{0};
        alignas(64) std::atomic<std::int64_t> done{0};
        alignas(64) std::int64_t blocks = 0;
        std::atomic<int> wanted{0};  // workers still to join
        void* context = nullptr;
        void (*call)(void*, std::int64_t) = nullptr;
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // the first exception, written by whoever set `failed`

        // Claims the next block: its index, or −1 once none is left or a block has failed.
        // Every block claimed is counted done once it has run, so that the caller, having
        // claimed what was left, knows how many to wait for.
        std::int64_t claim() {
            if (failed.load(std::memory_order_relaxed)) return -1;
            const std::int64_t b = next.fetch_add(1, std::memory_order_relaxed);
            return b < blocks ? b : -1;
        }

        // Runs block b and counts it done; false if it threw (the first exception is kept).
        bool run_block(std::int64_t b) {
            bool ok = true;
            try {
                call(context, b);
            } catch (...) {
                if (!failed.exchange(true, std::memory_order_acq_rel)) error = std::current_exception();
                ok = false;
            }
            done.fetch_add(1, std::memory_order_release);
            return ok;
        }
    };

    static constexpr auto watch_time = std::chrono::microseconds(500);

    // A lock held for a few instructions (a worker taking the current job): spinning, where a
    // contended mutex would put the waiters to sleep in the kernel.
    class spin_lock {
    public:
        void lock() noexcept {
            while (held_.exchange(true, std::memory_order_acquire))
                while (held_.load(std::memory_order_relaxed)) spin_pause();
        }
        void unlock() noexcept { held_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> held_{false};
    };

    std::mutex mutex_;  // the workers' list, sleeping and waking
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
    spin_lock slot_;  // current_
    std::shared_ptr<job> current_;
    std::atomic<std::uint64_t> generation_{0};
    int sleepers_ = 0;

    work_pool() = default;

    // Offers the job to `helpers` workers, starting workers up to that number (fewer if the
    // system refuses threads: the caller does what nobody takes).
    void publish(const std::shared_ptr<job>& task, int helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(workers_.size()) < helpers) {
                try {
                    workers_.emplace_back([this] { serve(); });
                } catch (const std::system_error&) {
                    break;
                }
            }
        }
        task->wanted.store(helpers, std::memory_order_relaxed);
        {
            std::lock_guard<spin_lock> hold(slot_);
            current_ = task;
        }
        generation_.fetch_add(1, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);  // a worker going to sleep has seen the
        if (sleepers_ > 0) wake_.notify_all();     // generation or is waiting: none is missed
    }

    // The job of the current generation, if it still wants a worker.
    std::shared_ptr<job> take() {
        std::lock_guard<spin_lock> hold(slot_);
        if (current_ && current_->wanted.fetch_sub(1, std::memory_order_relaxed) > 0)
            return current_;
        return nullptr;
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            const auto until = std::chrono::steady_clock::now() + watch_time;
            for (int spins = 0; generation_.load(std::memory_order_acquire) == seen; ++spins) {
                spin_pause();
                if (spins % 256 == 255 && std::chrono::steady_clock::now() > until) break;
            }
            if (generation_.load(std::memory_order_acquire) == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
                --sleepers_;
            }
            seen = generation_.load(std::memory_order_acquire);
            const std::shared_ptr<job> task = take();
            if (!task) continue;
            for (;;) {
                const std::int64_t b = task->claim();
                if (b < 0 || !task->run_block(b)) break;
            }
        }
    }
};

}  // namespace ld
