// The power-2 limb-darkening law, 1 − c1·(1 − μ^c2) with μ = sqrt(1 − x²), normalised so that
// the whole unit disk emits 1.
#pragma once

#include <cmath>

#include "../common/constants.hpp"

namespace power2 {

constexpr double two_pi = 6.283185307179586;

// Radii beyond this get its brightness (see constants.hpp).
constexpr double limb_clamp = ld::limb_clamp;

// Integral of 1 − c1·(1 − μ^c2) over the unit disk: 2π·(1/2 − c1/2 + c1/(c2 + 2)).
inline double norm(double c1, double c2) noexcept {
    return ((0.5 - c1 * 0.5) + c1 / (c2 + 2.0)) * two_pi;
}

// Brightness profile bound into the integrator at build time. args = {c1, c2, norm}.
struct profile {
    static double intensity(double x, const double* args) noexcept {
        const double c1 = args[0];
        const double c2 = args[1];
        const double norm = args[2];
        if (x > limb_clamp) x = limb_clamp;
        const double mu = std::sqrt(1 - x * x);
        return (1 - c1 * (1 - std::pow(mu, c2))) / norm;
    }
};

}  // namespace power2
