// A dark body's transit with the light-travel time: the transit model itself, its times of
// observation moved to their emitted times where the body may touch the star (light_travel.hpp's
// delayed_times). The same numbers as the system model's with no light of the planet's, at
// the cost of the transit alone and the delays of the times near it.
#pragma once

#include <cstdint>
#include <vector>

#include "transit_model.hpp"

namespace ld {

// The fluxes f[0 … n) of a dark body at times t of observation, for a star of rstar > 0 solar
// radii. false: stopped.
template <class Stop>
bool delayed_transit_fluxes(const transit_parameters& p, double rstar, double exp_time,
                            int supersample, double max_err, int how, const double* t, double* f,
                            std::int64_t n, int nthreads, Stop&& stop) {
    const std::vector<double> offset = exposure_offsets(exp_time, supersample);
    transit_model<false> model(p, offset, max_err, how);
    model.use_light_travel(rstar, p.rprs);
    return model.fluxes(t, f, n, nthreads, stop);
}

}  // namespace ld
