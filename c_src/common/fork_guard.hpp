// Whether this process may start teams of several threads (OpenMP's or the work pool's).
//
// After fork() only the forking thread exists in the child, but the OpenMP runtime still
// believes in the worker pool it had: the child's first team of several threads waits for
// those workers forever. Whose pool it was does not matter (this package's, or any other
// library's on the same runtime), so the test is the parent's thread count at the moment of
// the fork: a child forked from a process with a single thread has no lost workers and keeps
// its teams; a child forked from a process that had other threads computes on its own thread,
// and so do its descendants.
//
// Windows has no fork(): teams are always allowed there. On Linux the thread count comes from
// /proc, on macOS from the kernel's task information; elsewhere it is taken to be 2, so that
// every forked child computes on its own thread.
#pragma once

#include <atomic>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <fcntl.h>

#include <cstring>
#elif defined(__APPLE__)
#include <libproc.h>
#endif
#endif

namespace ld {
namespace fork_guard {

#if defined(_WIN32)
inline bool teams_allowed() noexcept { return true; }
#else
inline std::atomic<int> threads_at_fork{1};
inline std::atomic<bool> teams_lost{false};

// The number of threads of this process (no allocation); 2 (the safe answer) if it cannot be
// read.
inline int thread_count() noexcept {
#if defined(__APPLE__)
    struct proc_taskinfo info;
    const int size = static_cast<int>(sizeof info);
    if (proc_pidinfo(getpid(), PROC_PIDTASKINFO, 0, &info, size) != size) return 2;
    return info.pti_threadnum > 0 ? static_cast<int>(info.pti_threadnum) : 2;
#elif !defined(__linux__)
    return 2;
#else
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 2;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nThreads:");
    if (line == nullptr) return 2;
    int count = 0;
    for (const char* c = line + 9; *c != '\0' && *c != '\n'; ++c) {
        if (*c >= '0' && *c <= '9') count = count * 10 + (*c - '0');
    }
    return count > 0 ? count : 2;
#endif
}

inline void before_fork() noexcept { threads_at_fork.store(thread_count(), std::memory_order_relaxed); }

inline void in_child() noexcept {
    if (threads_at_fork.load(std::memory_order_relaxed) > 1) teams_lost.store(true, std::memory_order_relaxed);
}

// Registered when the shared object is loaded, so that a fork before the first call is seen.
inline const bool registered = pthread_atfork(before_fork, nullptr, in_child) == 0;

// Whether teams may be started: the fork handlers are registered, and this process is not a
// child forked while other threads were running.
inline bool teams_allowed() noexcept {
    return registered && !teams_lost.load(std::memory_order_relaxed);
}
#endif

}  // namespace fork_guard
}  // namespace ld
