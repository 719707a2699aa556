"""The circular orbit's pass over the times, against each time evaluated on its own.

The pass forms the times' angles sixteen at a time, keeps a block whole, skips it or splits
it lane by lane, and hands the kept ones to the series piece by piece. The reference here
takes each time's separation from `separation` (one position a time) and its side of the star
from the NumPy orbit, and the flux from `light_curve` at the separations that touch the star:
bit for bit, whatever the block holds or where a run of kept times starts and ends.
"""

import math

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _orbit, light_curve, separation, transit

T0, PER, RPRS, C1, C2 = 0.0, 3.0, 0.1, 0.7, 0.6
REACH = 1.0 + RPRS
BLOCK = 16
# angles that touch the star within ±π/4 (the series alone), and beyond (the sides tested)
ROUTES = [(8.0, 87.0), (1.3, 60.0)]
SPECIAL = [math.nan, math.inf, -math.inf, 1e300, -1e300, 2.0**51 * PER, 1e16 + 1.5]
ORBIT_NAMES = ("t0", "per", "a", "inc", "ecc", "w")


def system(a, inc):
    return dict(t0=T0, per=PER, rprs=RPRS, a=a, inc=inc, c1=C1, c2=C2)


def touching(t, a, inc):
    """Each time's separation and whether its flux is the light curve's (in front of the star
    and within its reach, or a time without a position)."""
    d = separation(t, T0, PER, a, inc)
    with np.errstate(all="ignore"):
        _, z = _orbit.sky_position(t, *_orbit.orbit_elements(T0, PER, a, inc, 0.0, 90.0))
        return d, np.isnan(d) | ((d < REACH) & (z > 0.0))


def law_at(d, touch, grad=False):
    """light_curve at the separations that touch, called on as many points as the transit (the
    rest far off the star), so that it picks the same evaluation (kernel or interpolant)."""
    return light_curve(np.where(touch, d, 2.0 * REACH), RPRS, C1, C2, grad=grad)


def reference_flux(t, a, inc):
    d, touch = touching(t, a, inc)
    return np.where(touch, law_at(d, touch), 1.0)


def separation_partials(t, d, a, inc):
    """The circular orbit's separation differentiated by hand (inc per degree)."""
    x = (t - T0) / PER
    phi = 2.0 * math.pi * (x - np.round(x))
    s, c = np.sin(phi), np.cos(phi)
    sin_i, cos_i = math.sin(math.radians(inc)), math.cos(math.radians(inc))
    by_angle = a * a * s * c * sin_i * sin_i / d
    return {"t0": by_angle * (-2.0 * math.pi / PER),
            "per": by_angle * (-2.0 * math.pi * x / PER),
            "a": d / a,
            "inc": -a * a * c * c * cos_i * sin_i / d * (math.pi / 180.0),
            "ecc": -d * c + 2.0 * by_angle * s,
            "w": 0.0 * d}


def check_against_each_time(t, a, inc):
    assert_same_bits(transit(t, **system(a, inc), nthreads=1), reference_flux(t, a, inc))
    flux, partials = transit(t, **system(a, inc), grad=True, nthreads=1)
    d, touch = touching(t, a, inc)
    law_flux, law = law_at(d, touch, grad=True)
    assert_same_bits(flux, np.where(touch, law_flux, 1.0))
    for name in ("rprs", "c1", "c2"):
        assert_same_bits(partials[name], np.where(touch, law[name], 0.0))
    # the orbit's partials: zero where nothing touches, the chain rule where something does
    finite = touch & np.isfinite(d)
    by_hand = separation_partials(t[finite], d[finite], a, inc)
    by_d = law["d"][finite]
    for name in ORBIT_NAMES:
        assert np.all(partials[name][~touch] == 0.0), name
        assert np.all(np.isnan(partials[name][touch & ~finite])), name
        expected = by_d * by_hand[name]
        scale = np.max(np.abs(expected), initial=1e-300)
        np.testing.assert_allclose(partials[name][finite], expected, rtol=1e-9,
                                   atol=1e-9 * scale, err_msg=name)


def whole_orbit_with_specials(n):
    """n times over a whole orbit, the transit in the middle, and a NaN or meaningless time at
    each position of a block, in blocks clear of the star and in blocks that touch it."""
    t = np.linspace(-0.5 * PER, 0.5 * PER, n)
    middle = n // 2 // BLOCK
    for position in range(BLOCK):
        value = SPECIAL[position % len(SPECIAL)]
        t[BLOCK * (3 + position) + position] = value  # among clear blocks
        t[BLOCK * (middle - 8 + position) + position] = value  # across the transit
    return t


@pytest.mark.parametrize("a, inc", ROUTES)
def test_a_whole_orbit_is_each_time_alone(a, inc):
    t = whole_orbit_with_specials(4099)  # not a whole number of blocks
    d, touch = touching(t, a, inc)
    assert 100 < touch.sum() < t.size // 2  # a transit, most of the orbit clear
    check_against_each_time(t, a, inc)
    flux = transit(t, **system(a, inc))
    assert np.isnan(flux[~np.isfinite(d)]).all() and np.isfinite(flux[np.isfinite(d)]).all()


# run lengths around the block and the pass's pieces of 256 times
LENGTHS = list(range(0, 41)) + [255, 256, 257, 271, 272, 273, 511, 513]


@pytest.mark.parametrize("a, inc", ROUTES)
def test_every_length_and_every_edge_of_a_run_in_a_block(a, inc):
    # a run of times inside the transit between times clear of the star, starting and ending
    # at every position of a block, and every length of a call
    inside = np.linspace(-0.03, 0.03, 600)
    clear = np.full(600, 0.4 * PER)
    for n in LENGTHS:
        check_against_each_time(inside[:n], a, inc)
    for start in range(BLOCK + 1):
        for end in range(start, start + 2 * BLOCK + 2, 5):
            t = clear[:48].copy()
            t[start:end] = inside[start:end]
            assert_same_bits(transit(t, **system(a, inc), nthreads=1),
                             reference_flux(t, a, inc))


@pytest.mark.parametrize("a, inc", ROUTES)
def test_blocks_whose_times_are_mixed(rng, a, inc):
    inside = rng.uniform(-0.04, 0.04, 2000)
    far = rng.uniform(0.2 * PER, 0.8 * PER, 2000)
    # each time in or out at random; one kept time at each position of a block; all but one
    mixed = np.where(rng.random(2000) < 0.5, inside, far)
    one = far.copy()
    one[np.arange(BLOCK) * (BLOCK + 1)] = inside[:BLOCK]
    all_but_one = inside.copy()
    all_but_one[np.arange(BLOCK) * (BLOCK + 1)] = far[:BLOCK]
    specials = np.array(SPECIAL * 300)[:2000]
    with_specials = np.where(rng.random(2000) < 0.2, specials, mixed)
    for t in (mixed, one[:300], all_but_one[:300], with_specials):
        check_against_each_time(t, a, inc)


@pytest.mark.parametrize("a, inc", ROUTES)
@pytest.mark.parametrize("extra", [dict(),
                                   dict(exp_time=0.02, supersample=3),
                                   dict(exp_time=0.02, supersample="integrate"),
                                   dict(fp=1e-3, a_ellip=1e-5, a_beam=2e-6,
                                        phase_function="cosine")],
                         ids=["instant", "supersampled", "integrated", "planet-light"])
def test_a_times_place_in_its_block_moves_no_bit(a, inc, extra):
    # the same times behind 0 … 16 others, clear of the star: each time in every lane of a
    # block, flux and partials the same (the integrated exposures' pass takes the partials
    # point by point, the supersampled ones' in rows)
    t = whole_orbit_with_specials(700)
    t[300:400] = np.linspace(-0.08, 0.08, 100)  # a transit's worth of kept times
    if extra.get("supersample") == "integrate":
        t = t[np.isfinite(t)]
    args = system(a, inc) | extra
    flux, partials = transit(t, **args, grad=True, nthreads=1)
    want = transit(t, **args, nthreads=1)
    for before in (1, 3, 7, 15, 16):
        shifted = np.concatenate([np.full(before, 0.5 * PER), t])
        assert_same_bits(transit(shifted, **args, nthreads=1)[before:], want)
        got_flux, got = transit(shifted, **args, grad=True, nthreads=1)
        assert_same_bits(got_flux[before:], flux)
        for name in partials:
            assert_same_bits(got[name][before:], partials[name])
