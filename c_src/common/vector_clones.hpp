// Loops over many points compiled twice, for AVX2 and for the baseline instruction set, the
// one to run chosen by the CPU when the module loads: a portable build that uses the wider
// vectors where they exist. Each lane does the same IEEE operations in the same order either
// way (AVX2 brings no fused multiply-add, and none is contracted), so both copies give the
// same numbers. Elsewhere than on x86-64 the loops are compiled once.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(LD_NO_VECTOR_CLONES)
#define LD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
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
#define LD_VECTOR_CLONES
#define LD_AVX2_PATHS 0
#endif
