// What thread counts come from on each platform: the CPUs this process may run on, and the
// thread-count setting, which is the OpenMP runtime's where the build has OpenMP and otherwise
// OMP_NUM_THREADS as the process started with it.
#pragma once

#if defined(_OPENMP)
#include <omp.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdlib>
#include <thread>

#include "constants.hpp"

namespace ld {
namespace platform {

// The CPUs this process may run on: its affinity mask on Linux; elsewhere (or if the mask
// cannot be read) the CPUs of the machine.
inline int cpus_now() noexcept {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 && count < 1u << 20 ? static_cast<int>(count) : 1;
}

#if defined(_OPENMP)
constexpr bool openmp = true;

inline int thread_setting() noexcept { return omp_get_max_threads(); }
inline void set_thread_setting(int n) noexcept { omp_set_num_threads(n); }
#else
constexpr bool openmp = false;

// OMP_NUM_THREADS read as the OpenMP runtime reads it, when the library loads: its first
// entry (of a list for nested teams) if that is a positive integer, else 0 (unset).
inline int threads_from_environment() noexcept {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    long count = 0;
    const char* digits = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        count = count * 10 + (*text - '0');
        if (count > thread_setting_largest) return 0;
    }
    if (text == digits) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text != '\0' && *text != ',') return 0;
    return static_cast<int>(count);
}

// With no runtime the setting is OMP_NUM_THREADS, else the CPUs usable when the library
// loaded (the runtime's own default); nothing sets it.
inline const int environment_threads = threads_from_environment();
inline const int threads_at_load = environment_threads > 0 ? environment_threads : cpus_now();

inline int thread_setting() noexcept { return threads_at_load; }
inline void set_thread_setting(int) noexcept {}
#endif

}  // namespace platform
}  // namespace ld
