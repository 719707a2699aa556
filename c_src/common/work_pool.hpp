// Worker threads that share out the blocks of a call without a barrier.
//
// A fork-join team ends with every member checking in, so one member that another process
// keeps off its CPU holds the whole call up for a time slice of the scheduler, several
// milliseconds, at every join. Here the call returns as soon as every block it started has
// finished: a worker that wakes late finds nothing left and goes back to sleep, and a busy
// machine holds a call up only when it preempts a worker inside a block (until that worker
// runs again).
//
// Every exchange between threads moves a cache line between cores (some 100 ns on a virtual
// machine, one after another when several threads want the same line), so a call is laid out
// to need few: each worker is handed the call in a mailbox of its own, each participant takes
// blocks from a range of its own, and only one whose range has run out takes blocks from the
// others'. A worker that has finished watches its mailbox for the next call for half a
// millisecond (waking a sleeping thread costs more than a large call on every thread takes),
// then sleeps; sleeping workers are woken as a tree, each woken one waking two more.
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
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#elif defined(_MSC_VER) && defined(_M_ARM64)
#include <intrin.h>
#endif

#include "constants.hpp"
#include "fork_guard.hpp"
#include "model/channel_timeline.hpp"

namespace ld {

// A hint to the core that this thread is spinning.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
    __asm__ __volatile__("yield");
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __yield();
#else
    std::this_thread::yield();
#endif
}

class work_pool {
public:
    // Threads of one call at most: the caller and this many less one workers.
    static constexpr int max_threads = ld::max_threads;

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
    // While one call has the workers, a call from another thread (or from a block) runs on
    // its own thread, and so does every call in a child forked from a process with threads.
    template <class Body, class Stop>
    bool run(std::int64_t blocks, int threads, Body&& body, Stop&& stop) {
        if (!fork_guard::teams_allowed()) threads = 1;
        const int seats = static_cast<int>(std::max<std::int64_t>(
            1, std::min<std::int64_t>({threads, max_threads, blocks})));
        const claim_of_workers workers(seats > 1 ? this : nullptr);
        if (!workers) {
            for (std::int64_t b = 0; b < blocks; ++b) {
                body(b);
                if (stop()) return false;
            }
            return true;
        }
        const std::unique_ptr<job, job_release> task(free_job());
        task->start(blocks, seats, &body,
                    [](void* context, std::int64_t b) {
                        (*static_cast<std::remove_reference_t<Body>*>(context))(b);
                    });
        const int posted = post(task.get());
        std::int64_t ran = 0;
        bool stopped = false;
        for (int s = 0; s < seats && !stopped; ++s) {  // its own range, then the others'
            for (std::int64_t b; (b = task->ranges[s].claim()) >= 0;) {
                ++ran;
                if (!task->run_block(b) || stop()) {
                    stopped = true;
                    break;
                }
            }
        }
        // The blocks others claimed: once stopped (or a block failed) the ranges are closed,
        // so that no worker starts another, and counted; otherwise every block was claimed.
        std::int64_t claimed = blocks;
        if (stopped || task->failed.load(std::memory_order_acquire)) {
            claimed = 0;
            for (int s = 0; s < seats; ++s) claimed += task->ranges[s].close();
        }
        // Spin rather than yield: yielding hands the CPU to whatever else is runnable on it,
        // another process's time slice, while the blocks under way finish in microseconds.
        const auto patience = std::chrono::steady_clock::now() + watch_time;
        for (int spins = 0; task->finished() < claimed - ran; ++spins) {
            spin_pause();
            if (spins % 256 == 255 && std::chrono::steady_clock::now() > patience)
                std::this_thread::yield();
        }
        withdraw(task.get(), posted);
        if (task->failed.load(std::memory_order_acquire)) std::rethrow_exception(task->error);
        return !stopped;
    }

private:
    using block_call = void (*)(void*, std::int64_t);

    // A participant's range of blocks, on a cache line of its own: its owner's claims stay in
    // its core's cache until another participant comes to take from it.
    struct alignas(64) range {
        std::atomic<std::int64_t> next{0};
        std::int64_t begin = 0, end = 0;

        // The next block of the range, or −1 once it has run out.
        std::int64_t claim() noexcept {
            if (next.load(std::memory_order_relaxed) >= end) return -1;
            const std::int64_t b = next.fetch_add(1, std::memory_order_relaxed);
            return b < end ? b : -1;
        }

        // Ends the range: how many of its blocks were claimed.
        std::int64_t close() noexcept {
            return std::min(next.exchange(end, std::memory_order_relaxed), end) - begin;
        }
    };

    // Blocks a worker has finished, on a line of its own that only it writes.
    struct alignas(64) tally {
        std::atomic<std::int64_t> count{0};
    };

    // A call's shared state. Jobs are kept and used again once no worker holds one: setting
    // one up then writes lines the caller's core mostly has already.
    struct job {
        void start(std::int64_t blocks, int seats, void* context, block_call call) {
            if (seats > capacity) {
                ranges.reset(new range[seats]);
                done.reset(new tally[seats]);
                capacity = seats;
            }
            this->seats = seats;
            this->context = context;
            this->call = call;
            failed.store(false, std::memory_order_relaxed);
            error = nullptr;
            for (int s = 0; s < seats; ++s) {
                ranges[s].begin = blocks * s / seats;
                ranges[s].end = blocks * (s + 1) / seats;
                ranges[s].next.store(ranges[s].begin, std::memory_order_relaxed);
                done[s].count.store(0, std::memory_order_relaxed);
            }
        }

        // Runs block b; false if it threw (the first exception is kept, and no block is
        // claimed any more).
        bool run_block(std::int64_t b) {
            if (failed.load(std::memory_order_relaxed)) return false;
            try {
                call(context, b);
                return true;
            } catch (...) {
                if (!failed.exchange(true, std::memory_order_acq_rel)) error = std::current_exception();
                return false;
            }
        }

        int seats = 0, capacity = 0;
        int posted = 0;  // workers the job was handed to: 0 … posted − 1
        void* context = nullptr;
        block_call call = nullptr;
        std::atomic<int> holders{0};  // the caller, and each worker the job was handed to
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // the first exception, written by whoever set `failed`
        std::unique_ptr<range[]> ranges;
        std::unique_ptr<tally[]> done;  // per worker's seat: blocks it finished

        std::int64_t finished() const noexcept {
            std::int64_t total = 0;
            for (int s = 1; s < seats; ++s) total += done[s].count.load(std::memory_order_acquire);
            return total;
        }
    };

    static void release(job* task) noexcept {
        task->holders.fetch_sub(1, std::memory_order_acq_rel);
    }
    struct job_release {
        void operator()(job* task) const noexcept { release(task); }
    };

    // A worker's mailbox, and what it sleeps on.
    struct alignas(64) slot {
        std::atomic<job*> mail{nullptr};
        // On a line of its own, which the threads that wake this one read and which changes
        // only when it goes to sleep or wakes: not on the line the worker watches.
        alignas(64) std::atomic<bool> sleeping{false};
        std::mutex mutex;
        std::condition_variable wake;
    };

    // The workers, for one call at a time: held for the call, or not at all (null) when
    // another call has them.
    class claim_of_workers {
    public:
        explicit claim_of_workers(work_pool* pool)
            : pool_(pool != nullptr && !pool->busy_.exchange(true, std::memory_order_acquire)
                        ? pool : nullptr) {}
        ~claim_of_workers() {
            if (pool_ != nullptr) pool_->busy_.store(false, std::memory_order_release);
        }
        claim_of_workers(const claim_of_workers&) = delete;
        claim_of_workers& operator=(const claim_of_workers&) = delete;
        explicit operator bool() const noexcept { return pool_ != nullptr; }

    private:
        work_pool* pool_;
    };

    static constexpr auto watch_time = std::chrono::microseconds(500);

    std::atomic<bool> busy_{false};
    std::mutex start_;  // starting workers
    int started_ = 0;
    std::unique_ptr<slot[]> slots_{new slot[max_threads - 1]};
    std::vector<std::unique_ptr<job>> jobs_;  // the caller's who has the workers

    // A job no worker holds any more (a new one if a worker that took one is still to let it
    // go), held by the caller.
    job* free_job() {
        job* task = nullptr;
        for (const std::unique_ptr<job>& j : jobs_)
            if (j->holders.load(std::memory_order_acquire) == 0) {
                task = j.get();
                break;
            }
        if (task == nullptr) {
            jobs_.push_back(std::make_unique<job>());
            task = jobs_.back().get();
        }
        task->holders.store(1, std::memory_order_relaxed);
        return task;
    }

    work_pool() = default;

    // Hands the job to workers 0 … seats − 2, starting workers up to that number (fewer if
    // the system refuses threads: their ranges are taken by the others). Returns how many.
    int post(job* task) {
        const int wanted = task->seats - 1;
        int count;
        {
            std::lock_guard<std::mutex> lock(start_);
            while (started_ < wanted) {
                try {
                    std::thread(&work_pool::serve, this, started_).detach();
                } catch (const std::system_error&) {
                    break;
                }
                ++started_;
            }
            count = std::min(started_, wanted);
        }
        task->holders.store(1 + count, std::memory_order_relaxed);
        task->posted = count;
        // Release stores, which the core sends on without waiting for each line, then one
        // fence before asking who sleeps: a worker going to sleep either sees its mail or is
        // seen asleep. Last to first: a worker that takes its mail sees that of the workers
        // it wakes.
        for (int i = count - 1; i >= 0; --i) slots_[i].mail.store(task, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_from(-1, count);
        return count;
    }

    // Wakes the sleeping workers among those the job was posted to, as a tree: the caller
    // (from −1) workers 0 and 1, worker i workers 2i + 2 and 2i + 3, each as it takes the job.
    // Waking a sleeping thread is a system call, and the woken thread may be put on the
    // waker's CPU and take it over: the caller wakes two, and returns to its blocks at once.
    void wake_from(int from, int posted) {
        for (int i = 2 * from + 2; i < std::min(2 * from + 4, posted); ++i) {
            slot& s = slots_[i];
            if (s.sleeping.load(std::memory_order_seq_cst)) {
                LD_TIMELINE_MARK(notified, i);
                std::lock_guard<std::mutex> lock(s.mutex);
                s.wake.notify_one();
            }
        }
    }

    // Takes the job back from the mailboxes of workers that have not taken it.
    void withdraw(job* task, int posted) {
        for (int i = 0; i < posted; ++i) {
            job* expected = task;
            if (slots_[i].mail.load(std::memory_order_relaxed) == task &&
                slots_[i].mail.compare_exchange_strong(expected, nullptr,
                                                       std::memory_order_acq_rel))
                release(task);
        }
    }

    // Worker i: the job in its mailbox, its own range (seat i + 1) first, then the others'.
    void serve(int i) {
        slot& s = slots_[i];
        for (;;) {
            job* task = nullptr;
            const auto until = std::chrono::steady_clock::now() + watch_time;
            for (int spins = 0; !task; ++spins) {
                if (s.mail.load(std::memory_order_acquire) != nullptr)
                    task = s.mail.exchange(nullptr, std::memory_order_acq_rel);
                else if (spins % 256 == 255 && std::chrono::steady_clock::now() > until)
                    break;
                else
                    spin_pause();
            }
            if (!task) {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.sleeping.store(true, std::memory_order_seq_cst);
                s.wake.wait(lock, [&] { return s.mail.load(std::memory_order_seq_cst) != nullptr; });
                s.sleeping.store(false, std::memory_order_relaxed);
                lock.unlock();
                task = s.mail.exchange(nullptr, std::memory_order_acq_rel);
                if (!task) continue;  // withdrawn meanwhile
                LD_TIMELINE_MARK(took_woken, i);
            } else {
                LD_TIMELINE_MARK(took_watching, i);
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
            wake_from(i, task->posted);
            work(task, i + 1);
            release(task);
        }
    }

    static void work(job* task, int own) {
        const int seats = task->seats;
        std::atomic<std::int64_t>& done = task->done[own].count;
        std::int64_t ran = 0;
        for (int k = 0; k < seats; ++k) {
            range& from = task->ranges[(own + k) % seats];
            for (std::int64_t b; (b = from.claim()) >= 0;) {
                const bool ok = task->run_block(b);
                done.store(++ran, std::memory_order_release);
                if (!ok) return;
            }
        }
    }
};

}  // namespace ld
