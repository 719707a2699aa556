// Plain-buffer entry points of the power-2 light curve, exported unmangled from the module's
// shared object.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define POWER2LD_EXPORT __declspec(dllexport)
#else
#define POWER2LD_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// f_array[i] = relative flux at separation d_array[i], for i < N, on nthreads threads.
// intensity_args = {c1, c2, norm}. f_array may be d_array.
POWER2LD_EXPORT void calc_limb_darkening(double* f_array, const double* d_array, int N, double rprs,
                                         double fac, int nthreads,
                                         const double* intensity_args) noexcept;

// The same for any count n ≥ 0, in consecutive pieces of at most `piece` points (clamped to
// 1 … 2³¹ − 1), since calc_limb_darkening counts points in 32 bits.
POWER2LD_EXPORT void calc_limb_darkening_pieces(double* f_array, const double* d_array,
                                                std::int64_t n, std::int64_t piece, double rprs,
                                                double fac, int nthreads,
                                                const double* intensity_args) noexcept;
}
