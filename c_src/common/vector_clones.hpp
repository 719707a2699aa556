// Vectors of doubles, and loops over many points compiled for AVX2 beside the baseline.
//
// The vectors are GCC's vector extensions where the compiler has them (GCC, clang); elsewhere
// (MSVC) a struct whose operators do the same IEEE operations lane by lane, so the same
// numbers. LD_PLAIN_VECTORS picks the struct on any compiler, to test it.
//
// Loops over many points compiled twice, for AVX2 and for the baseline instruction set, the
// one to run chosen by the CPU when the module loads: a portable build that uses the wider
// vectors where they exist. Each lane does the same IEEE operations in the same order either
// way (AVX2 brings no fused multiply-add, and none is contracted), so both copies give the
// same numbers. The copies need GCC's target_clones, which rests on the ELF loader's indirect
// functions: GCC on x86-64 Linux. Functions with an AVX2 body of their own need the target
// attribute and the CPU test of GCC (any system: its libgcc has the test's data) or of clang
// on Linux (which links libgcc), on x86-64. Elsewhere the loops are compiled once.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && !defined(LD_PLAIN_VECTORS)
#define LD_NATIVE_VECTORS 1
#else
#define LD_NATIVE_VECTORS 0
#endif

#if LD_NATIVE_VECTORS && defined(__x86_64__) && defined(__GNUC__) && \
    (!defined(__clang__) || defined(__linux__)) && !defined(LD_NO_VECTOR_CLONES)
// A function with an AVX2 body of its own (four doubles to a vector, which on the baseline's
// two-double registers would spill), called where cpu_has_avx2().
#define LD_AVX2_PATHS 1
#define LD_TARGET_AVX2 __attribute__((target("avx2")))

namespace ld {
inline bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
}  // namespace ld
#else
#define LD_AVX2_PATHS 0
#endif

#if LD_AVX2_PATHS && !defined(__clang__) && defined(__linux__)
#define LD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LD_VECTOR_CLONES
#endif

namespace ld {

#if LD_NATIVE_VECTORS
typedef double f64x2 __attribute__((vector_size(16)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef long long i64x2 __attribute__((vector_size(16)));
typedef long long i64x4 __attribute__((vector_size(32)));

// LD_SELECT(mask, a, b): lane by lane, a where the mask is set (all ones), else b. A macro,
// as a function passing vectors of four doubles by value draws GCC's ABI note on the baseline.
#define LD_SELECT(mask, a, b) ((mask) ? (a) : (b))
#else
// N lanes of T; comparisons give masks of long long lanes, all ones where true, as the
// vector extensions do.
template <class T, int N>
struct lanes {
    T v[N];
    T& operator[](int i) noexcept { return v[i]; }
    const T& operator[](int i) const noexcept { return v[i]; }
};

typedef lanes<double, 2> f64x2;
typedef lanes<double, 4> f64x4;
typedef lanes<long long, 2> i64x2;
typedef lanes<long long, 4> i64x4;

#define LD_LANES_ARITHMETIC(op)                                                               \
    template <class T, int N>                                                                 \
    inline lanes<T, N> operator op(const lanes<T, N>& a, const lanes<T, N>& b) noexcept {    \
        lanes<T, N> r;                                                                        \
        for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b.v[i];                               \
        return r;                                                                             \
    }                                                                                         \
    template <class T, int N>                                                                 \
    inline lanes<T, N> operator op(const lanes<T, N>& a, T b) noexcept {                     \
        lanes<T, N> r;                                                                        \
        for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b;                                    \
        return r;                                                                             \
    }                                                                                         \
    template <class T, int N>                                                                 \
    inline lanes<T, N> operator op(T a, const lanes<T, N>& b) noexcept {                     \
        lanes<T, N> r;                                                                        \
        for (int i = 0; i < N; ++i) r.v[i] = a op b.v[i];                                    \
        return r;                                                                             \
    }                                                                                         \
    template <class T, int N>                                                                 \
    inline lanes<T, N>& operator op##=(lanes<T, N>& a, const lanes<T, N>& b) noexcept {      \
        return a = a op b;                                                                    \
    }
LD_LANES_ARITHMETIC(+)
LD_LANES_ARITHMETIC(-)
LD_LANES_ARITHMETIC(*)
LD_LANES_ARITHMETIC(/)
LD_LANES_ARITHMETIC(|)
LD_LANES_ARITHMETIC(&)
#undef LD_LANES_ARITHMETIC

#define LD_LANES_COMPARE(op)                                                                  \
    template <int N>                                                                          \
    inline lanes<long long, N> operator op(const lanes<double, N>& a,                        \
                                           const lanes<double, N>& b) noexcept {             \
        lanes<long long, N> r;                                                                \
        for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b.v[i] ? -1 : 0;                      \
        return r;                                                                             \
    }                                                                                         \
    template <int N>                                                                          \
    inline lanes<long long, N> operator op(const lanes<double, N>& a, double b) noexcept {   \
        lanes<long long, N> r;                                                                \
        for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b ? -1 : 0;                           \
        return r;                                                                             \
    }
LD_LANES_COMPARE(<)
LD_LANES_COMPARE(>)
LD_LANES_COMPARE(<=)
LD_LANES_COMPARE(>=)
LD_LANES_COMPARE(==)
LD_LANES_COMPARE(!=)
#undef LD_LANES_COMPARE

#define LD_SELECT(mask, a, b) ::ld::select_lanes((mask), (a), (b))

template <class T, int N>
inline lanes<T, N> select_lanes(const lanes<long long, N>& mask, const lanes<T, N>& a,
                          const lanes<T, N>& b) noexcept {
    lanes<T, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = mask.v[i] != 0 ? a.v[i] : b.v[i];
    return r;
}
#endif

}  // namespace ld
