// The worker pool: every block once, exceptions, stop, concurrent and nested callers, calls
// that wake sleeping workers, and children forked with and without threads running.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "work_pool.hpp"

namespace {

using ld::work_pool;
using clock_type = std::chrono::steady_clock;

const auto never = [] { return false; };

// How often each block ran, how many are running now, and on which threads they ran.
struct record {
    explicit record(std::int64_t blocks)
        : blocks(blocks), runs(new std::atomic<int>[blocks]()), thread(new std::thread::id[blocks]) {}

    std::int64_t blocks;
    std::unique_ptr<std::atomic<int>[]> runs;
    std::unique_ptr<std::thread::id[]> thread;
    std::atomic<int> active{0};

    // Marks block b as running until the returned guard goes.
    struct running {
        explicit running(std::atomic<int>& a) : active(a) { active.fetch_add(1); }
        ~running() { active.fetch_sub(1); }
        std::atomic<int>& active;
    };
    running enter(std::int64_t b) {
        runs[b].fetch_add(1);
        thread[b] = std::this_thread::get_id();
        return running(active);
    }

    std::int64_t total() const {
        std::int64_t n = 0;
        for (std::int64_t b = 0; b < blocks; ++b) n += runs[b].load();
        return n;
    }
    bool each_exactly_once() const {
        for (std::int64_t b = 0; b < blocks; ++b)
            if (runs[b].load() != 1) return false;
        return true;
    }
    bool none_twice() const {
        for (std::int64_t b = 0; b < blocks; ++b)
            if (runs[b].load() > 1) return false;
        return true;
    }
    bool all_on(std::thread::id id) const {
        for (std::int64_t b = 0; b < blocks; ++b)
            if (thread[b] != id) return false;
        return true;
    }
};

void busy_for(std::chrono::microseconds span) {
    const auto until = clock_type::now() + span;
    while (clock_type::now() < until) ld::spin_pause();
}

// Once run has returned (or thrown), no block of the call is under way and none starts later.
void check_settled(const record& r) {
    CHECK(r.active.load() == 0);
    const std::int64_t before = r.total();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHECK(r.total() == before);
}

// Blocks 0 and 1, each waiting (up to 10 s) until both have started: on two seats they finish
// together only if two threads run them. How many distinct threads ran them.
int threads_in_rendezvous() {
    record r(2);
    std::atomic<int> started{0};
    const bool done = work_pool::instance().run(2, 2, [&](std::int64_t b) {
        const auto guard = r.enter(b);
        started.fetch_add(1);
        const auto until = clock_type::now() + std::chrono::seconds(10);
        while (started.load() < 2 && clock_type::now() < until) ld::spin_pause();
    }, never);
    CHECK(done && r.each_exactly_once());
    return r.thread[0] == r.thread[1] ? 1 : 2;
}

// body() in a forked child that SIGALRM ends after `seconds` (a hang fails rather than blocks);
// whether it exited with no failed checks.
bool in_child(const std::function<void()>& body, unsigned seconds, const char* what) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "%s: fork failed\n", what);
        return false;
    }
    if (pid == 0) {
        alarm(seconds);
        const int before = ld_test::failures().load();
        body();
        std::fflush(nullptr);
        _exit(ld_test::failures().load() == before ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "%s: child ended by signal %d%s\n", what, WTERMSIG(status),
                     WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child forked from a process whose threads are lost: every call on the child's own thread,
// complete, and so for its own children.
void computes_alone() {
    CHECK(!ld::fork_guard::teams_allowed());
    record r(1000);
    const bool done = work_pool::instance().run(r.blocks, 8, [&](std::int64_t b) {
        const auto guard = r.enter(b);
    }, never);
    CHECK(done && r.each_exactly_once() && r.all_on(std::this_thread::get_id()));
    // An exception still reaches the caller.
    bool caught = false;
    try {
        work_pool::instance().run(10, 8, [](std::int64_t b) {
            if (b == 4) throw std::runtime_error("in the child");
        }, never);
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "in the child";
    }
    CHECK(caught);
}

// Run first, while the process has one thread: its child keeps its teams; once that child has
// workers, its own child computes alone.
void fork_from_one_thread() {
    if (ld::fork_guard::thread_count() != 1) {
        std::printf("fork from one thread: skipped, the process already has %d threads\n",
                    ld::fork_guard::thread_count());
        return;
    }
    CHECK(in_child([] {
        CHECK(ld::fork_guard::teams_allowed());
        CHECK(threads_in_rendezvous() == 2);
        CHECK(in_child(computes_alone, 20, "grandchild"));
    }, 30, "child of a process with one thread"));
}

void every_block_once() {
    struct case_ {
        std::int64_t blocks;
        int threads;
    };
    // No blocks; fewer blocks than threads; uneven ranges; one thread; more threads than the
    // pool's ceiling; many blocks.
    for (const case_ c : {case_{0, 4}, case_{1, 8}, case_{3, 8}, case_{7, 3}, case_{1000, 1},
                          case_{1000, 15}, case_{100000, 15}, case_{50, 5000}, case_{5, -3}}) {
        record r(c.blocks);
        const bool done = work_pool::instance().run(c.blocks, c.threads, [&](std::int64_t b) {
            const auto guard = r.enter(b);
        }, never);
        CHECK(done);
        CHECK(r.each_exactly_once());
        if (c.threads <= 1) CHECK(r.all_on(std::this_thread::get_id()));
    }
    CHECK(threads_in_rendezvous() == 2);
}

void exceptions_reach_the_caller() {
    struct case_ {
        const char* what;
        int threads;
        std::function<bool(std::int64_t)> throws;
    };
    const std::int64_t blocks = 2000;
    const case_ cases[] = {
        {"the caller's first block", 8, [](std::int64_t b) { return b == 0; }},
        {"the last worker's last block", 8, [&](std::int64_t b) { return b == blocks - 1; }},
        {"a block in the middle", 8, [](std::int64_t b) { return b == 777; }},
        {"every block", 8, [](std::int64_t) { return true; }},
        {"one thread", 1, [](std::int64_t b) { return b == 5; }},
    };
    for (const case_& c : cases) {
        record r(blocks);
        std::string message;
        try {
            work_pool::instance().run(blocks, c.threads, [&](std::int64_t b) {
                const auto guard = r.enter(b);
                busy_for(std::chrono::microseconds(5));
                if (c.throws(b)) throw std::runtime_error("block " + std::to_string(b));
            }, never);
        } catch (const std::runtime_error& e) {
            message = e.what();
        } catch (...) {
            message = "another exception";
        }
        if (message.rfind("block ", 0) != 0) {
            ld_test::fail(__FILE__, __LINE__, std::string(c.what) + ": caught '" + message + "'");
        } else {
            CHECK(c.throws(std::stoll(message.substr(6))));
        }
        CHECK(r.none_twice());
        check_settled(r);

        // The pool is whole afterwards.
        record again(blocks);
        const bool done = work_pool::instance().run(blocks, 8, [&](std::int64_t b) {
            const auto guard = again.enter(b);
        }, never);
        CHECK(done && again.each_exactly_once());
    }
}

void stop_ends_the_call() {
    for (const int threads : {1, 8}) {
        record r(20000);
        int polls = 0;
        const bool done = work_pool::instance().run(r.blocks, threads, [&](std::int64_t b) {
            const auto guard = r.enter(b);
            busy_for(std::chrono::microseconds(20));
        }, [&] { return ++polls >= 3; });
        CHECK(!done);
        CHECK(polls == 3);  // not polled again once it said stop
        CHECK(r.none_twice());
        CHECK(r.total() < r.blocks);
        if (threads == 1) CHECK(r.total() == 3);
        check_settled(r);
    }
    // Stop asked after the last block: the call still reports it.
    record r(4);
    CHECK(!work_pool::instance().run(4, 1, [&](std::int64_t b) { const auto g = r.enter(b); },
                                     [] { return true; }));
    CHECK(r.total() == 1);
}

void concurrent_callers() {
    std::atomic<bool> go{false};
    const auto caller = [&](std::int64_t blocks) {
        while (!go.load()) ld::spin_pause();
        for (int call = 0; call < 300; ++call) {
            record r(blocks);
            const bool done = work_pool::instance().run(blocks, 8, [&](std::int64_t b) {
                const auto guard = r.enter(b);
            }, never);
            CHECK(done && r.each_exactly_once());
        }
    };
    std::thread first(caller, 257), second(caller, 1000);
    go.store(true);
    first.join();
    second.join();
}

// A call from inside a block finds the workers taken and runs on the block's thread.
void nested_calls() {
    record outer(16);
    std::vector<std::unique_ptr<record>> inner;
    for (int i = 0; i < 16; ++i) inner.push_back(std::make_unique<record>(64));
    const bool done = work_pool::instance().run(16, 4, [&](std::int64_t b) {
        const auto guard = outer.enter(b);
        record& mine = *inner[b];
        const bool inner_done = work_pool::instance().run(64, 4, [&](std::int64_t c) {
            const auto g = mine.enter(c);
        }, never);
        CHECK(inner_done && mine.each_exactly_once() && mine.all_on(std::this_thread::get_id()));
    }, never);
    CHECK(done && outer.each_exactly_once());
}

// Forked while another thread is in the middle of calls (its workers running): the child
// computes on its own thread and finishes.
void fork_with_workers_running() {
    std::atomic<bool> quit{false};
    std::atomic<long> calls{0};
    std::thread busy([&] {
        while (!quit.load()) {
            work_pool::instance().run(4000, 8, [](std::int64_t) {
                busy_for(std::chrono::microseconds(1));
            }, never);
            calls.fetch_add(1);
        }
    });
    for (int i = 0; i < 5; ++i) {
        const long before = calls.load();
        while (calls.load() == before) std::this_thread::yield();
        CHECK(in_child([] {
            computes_alone();
            CHECK(in_child(computes_alone, 20, "grandchild"));
        }, 30, "child of a process with workers"));
    }
    quit.store(true);
    busy.join();
    CHECK(ld::fork_guard::teams_allowed());  // the parent keeps its teams
}

// After the pool has been idle longer than the workers watch (every worker asleep), a call on
// all of them, woken as a tree: every block once, again and again.
void calls_after_sleep() {
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const int threads : {2, 7, 15}) {
            record r(threads * 40);
            const bool done = work_pool::instance().run(r.blocks, threads, [&](std::int64_t b) {
                const auto g = r.enter(b);
                busy_for(std::chrono::microseconds(20));
            }, never);
            CHECK(done && r.each_exactly_once());
            check_settled(r);
        }
    }
}

}  // namespace

int main() {
    fork_from_one_thread();
    every_block_once();
    exceptions_reach_the_caller();
    stop_ends_the_call();
    concurrent_callers();
    nested_calls();
    calls_after_sleep();
    fork_with_workers_running();
    return ld_test::finish("work pool");
}
