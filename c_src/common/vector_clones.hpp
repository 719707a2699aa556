// Loops over many points compiled twice, for AVX2 and for the baseline instruction set, the
// one to run chosen by the CPU when the module loads: a portable build that uses the wider
// vectors where they exist. Each lane does the same IEEE operations in the same order either
// way (AVX2 brings no fused multiply-add, and none is contracted), so both copies give the
// same numbers. Elsewhere than on x86-64 the loops are compiled once.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(LD_NO_VECTOR_CLONES)
#define LD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LD_VECTOR_CLONES
#endif
