// A few check macros for the C++ tests: a failed check prints where and what, and the test's
// main returns the number of failures (non-zero fails the test under CTest).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ld_test {

// Counted atomically: the pool's tests check from several threads.
inline std::atomic<int>& failures() {
    static std::atomic<int> count{0};
    return count;
}

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

__attribute__((format(printf, 1, 2))) inline std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// Ends a test program: a summary line, and the exit status CTest reads.
inline int finish(const char* name) {
    if (failures() == 0) {
        std::printf("%s: all checks passed\n", name);
        return EXIT_SUCCESS;
    }
    std::printf("%s: %d checks failed\n", name, failures().load());
    return EXIT_FAILURE;
}

}  // namespace ld_test

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) ::ld_test::fail(__FILE__, __LINE__, #condition);      \
    } while (0)

// |a − b| ≤ tol (NaN fails).
#define CHECK_NEAR(a, b, tol)                                                              \
    do {                                                                                   \
        const double check_a_ = (a), check_b_ = (b), check_tol_ = (tol);                   \
        if (!(std::fabs(check_a_ - check_b_) <= check_tol_))                               \
            ::ld_test::fail(__FILE__, __LINE__,                                            \
                            std::string(#a " vs " #b ": ") +                               \
                                ::ld_test::format("%.17g vs %.17g (tolerance %.3g)",       \
                                                  check_a_, check_b_, check_tol_));        \
    } while (0)

// The same bits (NaN equals NaN).
#define CHECK_SAME_BITS(a, b)                                                              \
    do {                                                                                   \
        const double check_a_ = (a), check_b_ = (b);                                       \
        if (!((std::isnan(check_a_) && std::isnan(check_b_)) ||                            \
              (check_a_ == check_b_ && std::signbit(check_a_) == std::signbit(check_b_))))   \
            ::ld_test::fail(__FILE__, __LINE__,                                            \
                            std::string(#a " vs " #b ": ") +                               \
                                ::ld_test::format("%.17g vs %.17g", check_a_, check_b_));   \
    } while (0)
