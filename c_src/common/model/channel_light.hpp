// The planet's light shared by channels on one orbit (an emission spectrum's wavelengths):
// the channels differ in the occulter's radius, the law and the eclipse depth fp alone, the
// phase function's other parameters and the star's modulation shared. The orbit's positions,
// the star's factor 1 + E + B, the phase function's share of P and the places behind the star
// are computed once a sub-exposure for every channel; a channel's flux there,
// F_transit·(1 + E + B) + P·v, has the bits of system_model's for that channel alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "planet_light.hpp"

namespace ld {

class channel_light {
public:
    // q's fp is unused (each channel's is fp[ch]); widest the largest channel's radius.
    channel_light(const orbit& o, const planet_light_parameters& q, const double* fp,
                  double widest)
        : q_(q), fp_(fp), sky_(o), numbers_(planet_numbers<double>({o, widest, 0.0, 0.0}, q)),
          eclipse_from_(eclipse_angle(sky_, widest)), widest_(widest) {}

    // Room for the terms of `blocks` blocks of `room` sub-exposures each.
    void allocate(std::int64_t blocks, std::int64_t room) {
        const std::size_t size = static_cast<std::size_t>(blocks * room);
        star_.reset(new double[size]);
        share_.reset(new double[size]);
        behind_d_.reset(new double[size]);
        behind_at_.reset(new int[size]);
        behind_count_.reset(new int[blocks]);
    }

    // The shared terms of the sub-exposures when[0 … count) of block `block`, from slot `at`.
    void terms_of(const double* when, int count, std::int64_t block, std::size_t at) {
        if (sky_.o.ecc != 0.0) {
            eccentric_terms_of(when, count, block, at);
            return;
        }
        double* const star = &star_[at];
        double* const share = &share_[at];
        const double t0 = sky_.o.t0, per_inverse = sky_.per_inverse;
        const double a_ellip = numbers_.a_ellip, a_beam = numbers_.a_beam,
                     beam_shift = numbers_.beam_shift, sin_inc = sky_.sin_inc;
        const double cos_offset = numbers_.cos_offset, sin_offset = numbers_.sin_offset;
        const bool lambert = q_.phase == lambert_phase;
        int behind = 0;
        for (int j = 0; j < count; ++j) {
            double phi, sa, ca;
            angle_at(when[j], t0, per_inverse, phi, sa, ca);
            const double ellipsoidal = -a_ellip * ((sa - ca) * (sa + ca));
            const double beaming = -a_beam * (ca + beam_shift);
            star[j] = 1.0 + ellipsoidal + beaming;
            if (lambert) {
                share[j] = lambert_value(-sa * sin_inc);
            } else {
                const double cos_alpha = -(sa * cos_offset + ca * sin_offset) * sin_inc;
                share[j] = 0.5 * (1.0 + cos_alpha);
            }
            // behind the star and maybe within the widest channel's reach: elsewhere every
            // channel's planet is wholly visible (its visible fraction exactly 1)
            if (!(std::fabs(phi) > eclipse_from_)) continue;
            const double a = sky_.o.a;
            if (!((a * sa) * sin_inc < 0.0)) continue;
            const double X = -a * ca, Y = -a * sa * sky_.cos_inc;
            behind_d_[at + behind] = std::sqrt(X * X + Y * Y);
            behind_at_[at + behind++] = j;
        }
        behind_count_[block] = behind;
    }

    // Channel ch's (radius rprs) fluxes at the block's sub-exposures, sub[0 … count): the
    // transit's flux out[i] at the sub-exposures where[i], i < touching (1 elsewhere), times
    // the star's factor, plus the planet's visible flux (in planet[0 … count), scratch).
    void fluxes(std::int64_t ch, double rprs, std::int64_t block, std::size_t at, int count,
                const double* out, const int* where, int touching, double* planet,
                double* sub) const {
        const double* const star = &star_[at];
        const double* const share = &share_[at];
        const double fp = fp_[ch], fp_night = numbers_.fp_night;
        if (fp == 0.0 && fp_night == 0.0 && sky_.o.ecc == 0.0) {  // as system_model's planet_on
            std::fill(planet, planet + count, 0.0);
        } else {
            if (q_.phase == lambert_phase) {
                for (int j = 0; j < count; ++j) planet[j] = fp * share[j];
            } else {
                for (int j = 0; j < count; ++j) planet[j] = fp_night + (fp - fp_night) * share[j];
            }
            for (int i = 0, behind = behind_count_[block]; i < behind; ++i) {
                const int j = behind_at_[at + i];
                planet[j] = planet[j] * visible_fraction(behind_d_[at + i], rprs, true);
            }
        }
        // the transit's flux is exactly 1 where the body is clear of the star
        for (int j = 0; j < count; ++j) sub[j] = star[j] + planet[j];
        for (int i = 0; i < touching; ++i) {
            const int j = where[i];
            sub[j] = out[i] * star[j] + planet[j];
        }
    }

private:
    // terms_of on an eccentric orbit, as light_at forms them from position_at's point: the
    // Lambert sphere by its closed form, the ellipsoidal term by (a/r)³; every planet behind
    // the star within the widest channel's reach (the rest wholly visible).
    void eccentric_terms_of(const double* when, int count, std::int64_t block,
                            std::size_t at) {
        const double a_ellip = numbers_.a_ellip, a_beam = numbers_.a_beam,
                     beam_shift = numbers_.beam_shift, sin_inc = sky_.sin_inc;
        const double cos_offset = numbers_.cos_offset, sin_offset = numbers_.sin_offset;
        const double reach = 1.0 + widest_;
        int behind = 0;
        for (int j = 0; j < count; ++j) {
            const space_point<double> p = position_of(sky_, when[j]);
            if (q_.phase == lambert_phase) {
                share_[at + j] = lambert_of_cos<double>(-p.sin_angle * sin_inc);
            } else {
                const double sin_shifted = p.sin_angle * cos_offset + p.cos_angle * sin_offset;
                const double cos_alpha = -sin_shifted * sin_inc;
                share_[at + j] = 0.5 * (1.0 + cos_alpha);
            }
            const double d = std::sqrt(p.X * p.X + p.Y * p.Y);
            const double cos_two_theta =
                (p.sin_angle - p.cos_angle) * (p.sin_angle + p.cos_angle);
            const double ratio = sky_.a / p.r;
            const double ellipsoidal = (-a_ellip * cos_two_theta) * (ratio * ratio * ratio);
            const double beaming = -a_beam * (p.cos_angle + beam_shift);
            star_[at + j] = 1.0 + ellipsoidal + beaming;
            if (p.Z < 0.0 && d < reach) {
                behind_d_[at + behind] = d;
                behind_at_[at + behind++] = j;
            }
        }
        behind_count_[block] = behind;
    }

    planet_light_parameters q_;
    const double* fp_;
    sky_orbit sky_;
    light_numbers<double> numbers_;
    double eclipse_from_, widest_;
    std::unique_ptr<double[]> star_, share_, behind_d_;
    std::unique_ptr<int[]> behind_at_, behind_count_;
};

}  // namespace ld
