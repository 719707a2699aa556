"""supersample="integrate" with the planet's light, the light-travel time and per-epoch
transit times: each exposure's mean against a converged quadrature of the instantaneous
`transit` with the same keywords, and the partials against differences of the means."""

import numpy as np
import pytest

from power2ld import transit

HOT_JUPITER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
EXPOSURE = 30.0 / 1440.0
# Exposures across the transit's and the eclipse's contacts and one at quadrature.
TIMES = np.concatenate([np.linspace(-0.085, 0.085, 9), 1.5 + np.linspace(-0.095, 0.095, 9),
                        [0.75]])


def converged_mean(t, exp_time, **kw):
    """The exposure's mean by composite Gauss-Legendre on even panels, fine enough that the
    kinks at the contacts cost far below the tolerances tested."""
    x, w = np.polynomial.legendre.leggauss(12)
    edges = np.linspace(-0.5, 0.5, 161) * exp_time
    middle, half = 0.5 * (edges[1:] + edges[:-1]), 0.5 * (edges[1:] - edges[:-1])
    nodes = (middle[:, None] + half[:, None] * x).ravel()
    weights = (half[:, None] * w).ravel() / exp_time
    flux = transit(np.asarray(t)[:, None] + nodes, max_err=1e-11, **kw)
    return flux @ weights


EFFECTS = {
    "eclipse": dict(fp=1e-3),
    "phase curve": dict(fp=2e-3, phase_function="cosine", fp_night=2e-4, hotspot_offset=20.0,
                        a_ellip=4e-5, a_beam=3e-6),
    "light travel, dark": dict(rstar=1.0),
    "light travel, eclipse, eccentric": dict(fp=1e-3, rstar=1.3, ecc=0.1, w=70.0),
    "grazing eclipse": dict(fp=1e-3, inc=83.2, a_ellip=2e-5),
}


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("max_err", [1e-5, 1e-7])
def test_mean_with_the_planets_light_within_max_err(name, max_err):
    kw = dict(HOT_JUPITER, **EFFECTS[name])
    expected = converged_mean(TIMES, EXPOSURE, **kw)
    got = transit(TIMES, exp_time=EXPOSURE, supersample="integrate", max_err=max_err, **kw)
    assert np.abs(got - expected).max() <= max_err
    # the eclipse's kinks are where a sampled mean errs: the integral must see them
    if kw.get("fp"):
        eclipse = slice(9, 18)
        sampled = transit(TIMES[eclipse], exp_time=EXPOSURE, supersample=3, **kw)
        assert np.abs(sampled - expected[eclipse]).max() > 1e-6


def late_and_early(per):
    return np.array([0.0, per + 12.0 / 1440.0, 2.0 * per - 7.0 / 1440.0])


@pytest.mark.parametrize("orbit", [dict(), dict(ecc=0.2, w=40.0)])
def test_transit_times_mean_is_each_transit_shifted(orbit):
    """Each epoch's exposures are the integral of that transit moved to its time, bit for bit,
    and within max_err of the converged mean of the instantaneous per-epoch model."""
    kw = dict(HOT_JUPITER, **orbit)
    times = late_and_early(kw["per"])
    t = np.concatenate([tk + np.linspace(-0.09, 0.09, 7) for tk in times])
    got = transit(t, exp_time=EXPOSURE, supersample="integrate", transit_times=times, **kw)
    for k, tk in enumerate(times):
        part = slice(7 * k, 7 * k + 7)
        alone = transit(t[part], exp_time=EXPOSURE, supersample="integrate",
                        **dict(kw, t0=tk))
        np.testing.assert_array_equal(got[part], alone)
    expected = converged_mean(t, EXPOSURE, transit_times=times, **kw)
    assert np.abs(got - expected).max() <= 1e-6


def test_exposure_across_an_epoch_boundary():
    """An exposure as long as a period reaches two transits, each at its own time."""
    kw = dict(HOT_JUPITER)
    times = late_and_early(kw["per"])
    t = np.array([1.5, 2.9, 3.1])
    got = transit(t, exp_time=2.9, supersample="integrate", max_err=1e-7, transit_times=times,
                  **kw)
    expected = converged_mean(t, 2.9, transit_times=times, **kw)
    assert np.abs(got - expected).max() <= 1e-7
    # the partial by each transit time from the part of the exposure in its epoch
    _, partials = transit(t, exp_time=2.9, supersample="integrate", max_err=1e-7, grad=True,
                          transit_times=times, **kw)
    for k in range(3):
        numeric = differences(lambda v, k=k: transit(
            t, exp_time=2.9, supersample="integrate", max_err=1e-10,
            transit_times=np.where(np.arange(3) == k, v, times), **kw), times[k], 1e-5)
        assert np.abs(partials["transit_times"][k] - numeric).max() <= 1e-6
    # the first reaches the egress of one transit and the ingress of the next
    assert (np.abs(partials["transit_times"][:2, 0]) > 1e-4).all()


def differences(f, value, step):
    return (f(value + step) - f(value - step)) / (2.0 * step)


LIGHT = dict(fp=2e-3, phase_function="cosine", fp_night=1e-4, hotspot_offset=15.0,
             a_ellip=3e-5, a_beam=2e-6, rstar=1.1)


@pytest.mark.parametrize("orbit", [dict(), dict(ecc=0.05, w=80.0)])
def test_partials_with_the_planets_light_are_differences(orbit):
    kw = dict(HOT_JUPITER, **LIGHT, **orbit)
    kw.setdefault("ecc", 0.0)
    kw.setdefault("w", 90.0)
    t = TIMES[::2]
    options = dict(exp_time=EXPOSURE, supersample="integrate")
    flux, partials = transit(t, grad=True, max_err=1e-7, **options, **kw)
    np.testing.assert_allclose(flux, transit(t, max_err=1e-7, **options, **kw), atol=2e-7)
    steps = dict(t0=1e-5, per=1e-5, rprs=1e-5, a=1e-4, inc=1e-4, c1=1e-4, c2=1e-4, ecc=1e-5,
                 w=1e-3, fp=1e-5, fp_night=1e-5, hotspot_offset=1e-2, a_ellip=1e-5,
                 a_beam=1e-5, rstar=1e-3)
    for name, step in steps.items():
        if name == "ecc" and kw["ecc"] == 0.0:
            step, centre = 1e-6, 1e-6  # one-sided at e = 0: differences about a small e
        else:
            centre = kw[name]
        numeric = differences(
            lambda v: transit(t, max_err=1e-10, **options, **dict(kw, **{name: v})), centre,
            step)
        if name == "ecc" and kw["ecc"] == 0.0:
            continue  # the partial at e = 0 is the transit's own, tested with it
        assert np.abs(partials[name] - numeric).max() <= 1e-6, name


def test_partials_by_transit_times_are_differences():
    kw = dict(HOT_JUPITER)
    times = late_and_early(kw["per"])
    t = np.concatenate([tk + np.linspace(-0.08, 0.08, 5) for tk in times])
    options = dict(exp_time=EXPOSURE, supersample="integrate")
    flux, partials = transit(t, grad=True, max_err=1e-7, transit_times=times, **options, **kw)
    assert partials["transit_times"].shape == (3, t.size)
    assert not np.any(partials["t0"])
    for k in range(3):
        def moved(v, k=k):
            return transit(t, max_err=1e-10, transit_times=np.where(np.arange(3) == k, v, times),
                           **options, **kw)
        numeric = differences(moved, times[k], 1e-5)
        assert np.abs(partials["transit_times"][k] - numeric).max() <= 1e-6
        assert np.abs(numeric).max() > 0.05  # the exposures in transit move with it
    for name in ("rprs", "c1"):
        numeric = differences(lambda v, name=name: transit(
            t, max_err=1e-10, transit_times=times, **options, **dict(kw, **{name: v})),
            kw[name], 1e-5)
        assert np.abs(partials[name] - numeric).max() <= 1e-6


def test_instant_and_unknown_positions():
    kw = dict(HOT_JUPITER, fp=1e-3, rstar=1.0)
    t = np.array([0.0, np.nan, 1.5])
    # no exposure: the instantaneous flux, bit for bit
    np.testing.assert_array_equal(transit(t, supersample="integrate", **kw), transit(t, **kw))
    flux, partials = transit(t, exp_time=EXPOSURE, supersample="integrate", grad=True, **kw)
    assert np.isnan(flux[1]) and np.isfinite(flux[[0, 2]]).all()
    assert np.isnan(partials["fp"][1])
    scalar = transit(1.5, exp_time=EXPOSURE, supersample="integrate", **kw)
    assert isinstance(scalar, float) and scalar == transit(
        np.array([1.5]), exp_time=EXPOSURE, supersample="integrate", **kw)[0]


def test_dask_chunks_give_the_numpy_bits():
    """Blocks of a few hundred exposures take the method the whole call takes (the guide's
    page on Dask), and then its bits."""
    da = pytest.importorskip("dask.array")
    kw = dict(HOT_JUPITER, fp=1e-3, rstar=1.0)
    t = np.linspace(-0.2, 1.7, 600)
    expected = transit(t, exp_time=EXPOSURE, supersample="integrate", **kw)
    lazy = transit(da.from_array(t, chunks=200), exp_time=EXPOSURE, supersample="integrate",
                   **kw)
    np.testing.assert_array_equal(lazy.compute(), expected)
    times = late_and_early(3.0)
    expected = transit(t + 3.0, exp_time=EXPOSURE, supersample="integrate", transit_times=times,
                       **HOT_JUPITER)
    lazy = transit(da.from_array(t + 3.0, chunks=200), exp_time=EXPOSURE,
                   supersample="integrate", transit_times=times, **HOT_JUPITER)
    np.testing.assert_array_equal(lazy.compute(), expected)
