// A timeline of the channels' calls, for a benchmark build alone: compiled in only with
// POWER2LD_CHANNEL_TIMELINE defined (elsewhere each mark is nothing). Each mark is a time, the
// thread (numbered in the order threads first mark), a kind and an item (a channel, a block);
// marks are kept in a fixed buffer and written at the process's exit to the file that the
// environment variable POWER2LD_TIMELINE names, one mark a line: ns thread kind item.
#pragma once

#include <cstdint>

#ifdef POWER2LD_CHANNEL_TIMELINE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ld::timeline {

enum kind : int {
    call_start = 0,    // the model's run entered (item: channels)
    call_end = 1,      // and left (item: threads asked for)
    task_start = 2,    // a channel's task taken (item: channel)
    curve_made = 3,    // its curve constructed
    built = 4,         // its interpolant built
    orbit_start = 5,   // a block's separations begun by this thread (item: block)
    orbit_end = 6,     // and done
    wait_start = 7,    // this thread waits for a block another computes (item: block)
    wait_end = 8,      // and has it
    task_end = 9,      // the channel's rows written (item: channel)
    phase = 10,        // the caller between rounds (item: which)
    took_watching = 11,  // a pool worker took a job while watching its mailbox (item: worker)
    took_woken = 12,   // a pool worker took a job after sleeping (item: worker)
    notified = 13,     // a sleeping worker woken by this thread (item: worker)
};

struct mark_record {
    std::int64_t ns;
    std::int32_t thread, kind;
    std::int64_t item;
};

class log {
public:
    static constexpr std::int64_t capacity = std::int64_t{1} << 22;
    log() : marks_(new mark_record[capacity]) {}
    ~log() {
        const char* path = std::getenv("POWER2LD_TIMELINE");
        if (path == nullptr || *path == '\0') return;
        std::FILE* file = std::fopen(path, "w");
        if (file == nullptr) return;
        const std::int64_t used = std::min(used_.load(), capacity);
        for (std::int64_t i = 0; i < used; ++i)
            std::fprintf(file, "%lld %d %d %lld\n", static_cast<long long>(marks_[i].ns),
                         marks_[i].thread, marks_[i].kind, static_cast<long long>(marks_[i].item));
        std::fclose(file);
    }
    void add(int kind, std::int64_t item) noexcept {
        const std::int64_t at = used_.fetch_add(1, std::memory_order_relaxed);
        if (at >= capacity) return;
        marks_[at] = {now(), thread_number(), kind, item};
    }
    static std::int64_t now() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static int thread_number() noexcept {
        static std::atomic<int> next{0};
        thread_local const int number = next.fetch_add(1, std::memory_order_relaxed);
        return number;
    }
    std::unique_ptr<mark_record[]> marks_;
    std::atomic<std::int64_t> used_{0};
};

inline log& the_log() {
    static log marks;
    return marks;
}

}  // namespace ld::timeline

#define LD_TIMELINE_MARK(kind, item) ::ld::timeline::the_log().add(::ld::timeline::kind, (item))
#else
#define LD_TIMELINE_MARK(kind, item) ((void)0)
#endif
