// The integrator instantiated with the power-2 profile.
#include "calc_limb_darkening.h"

#include <climits>

#include "../common/light_curve.hpp"
#include "power2_profile.hpp"

extern "C" {

// Binds the power-2 profile into the shared integrator at compile time behind two C entry points,
// the 64-bit one looping over the 32-bit one.
void calc_limb_darkening(double* f_array, const double* d_array, int N, double rprs, double fac,
                         int nthreads, const double* intensity_args) noexcept {
    ld::integrate_light_curve<power2::profile>(f_array, d_array, N, rprs, fac, nthreads,
                                               intensity_args);
}

void calc_limb_darkening_pieces(double* f_array, const double* d_array, std::int64_t n,
                                std::int64_t piece, double rprs, double fac, int nthreads,
                                const double* intensity_args) noexcept {
    // A piece below 1 also becomes INT_MAX, not 1; a zero piece would leave done unchanged and the
    // loop endless.
    if (piece < 1 || piece > INT_MAX) piece = INT_MAX;
    std::int64_t done = 0;
    do {  // at least once, so that the thread-count setting is made even for n ≤ 0
        const std::int64_t left = n - done;
        // n = 5 with piece = 2 gives counts 2, 2, 1; a negative n gives 0, and the loop ends after
        // that one call.
        const int count = static_cast<int>(left < piece ? (left > 0 ? left : 0) : piece);
        calc_limb_darkening(f_array + done, d_array + done, count, rprs, fac, nthreads,
                            intensity_args);
        done += count;
    } while (done < n);
}
}
