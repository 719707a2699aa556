"""supersample="integrate" with per-epoch transit times and the planet's light or the
light-travel time: exposures against a converged quadrature of the instantaneous model with
the same transit times, exposures across the epochs' boundaries and the windows' edges, the
partials against central differences of the means."""

import math

import numpy as np
import pytest

from power2ld import transit

HOT_JUPITER = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
SHORT = 30.0 / 1440.0
# late, then early: the epochs' boundaries and the eclipses' windows move apart
TIMES = np.array([0.0, 3.0 + 12.0 / 1440.0, 6.0 - 7.0 / 1440.0])
# Short exposures across the transits' and the eclipses' contacts and on the ramps between.
SHORT_MIDDLES = np.concatenate([t + np.linspace(-0.085, 0.085, 5) for t in TIMES]
                               + [1.504 + np.linspace(-0.09, 0.09, 5), [0.75, 2.3, 4.4]])

EFFECTS = {
    "light travel, dark": dict(rstar=1.0),
    "eclipse": dict(fp=1e-3),
    "phase curve, light travel, eccentric": dict(
        fp=2e-3, phase_function="cosine", fp_night=2e-4, hotspot_offset=15.0, a_ellip=3e-5,
        a_beam=2e-6, rstar=1.2, ecc=0.1, w=70.0),
}


def converged_mean(t, exp_time, **kw):
    """Each exposure's mean by composite Gauss-Legendre on even panels of at most 2.5e-4 days
    of the instantaneous model: the contacts' kinks cost far below the tolerances tested."""
    x, w = np.polynomial.legendre.leggauss(12)
    edges = np.linspace(-0.5, 0.5, max(2, math.ceil(exp_time / 2.5e-4)) + 1) * exp_time
    middle, half = 0.5 * (edges[1:] + edges[:-1]), 0.5 * (edges[1:] - edges[:-1])
    nodes = (middle[:, None] + half[:, None] * x).ravel()
    weights = (half[:, None] * w).ravel() / exp_time
    flux = transit(np.asarray(t)[:, None] + nodes, max_err=1e-11, transit_times=TIMES, **kw)
    return flux @ weights


def integrated(t, exp_time, max_err=1e-8, times=TIMES, **kw):
    return transit(t, exp_time=exp_time, supersample="integrate", max_err=max_err,
                   transit_times=times, **kw)


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("exp_time, middles", [
    (SHORT, SHORT_MIDDLES),
    # long exposures over a window's edges, over ramps, and over a whole window
    (0.4, np.array([-0.1, 0.25, 1.3, 1.55, 2.9, 3.2, 4.6, 5.8])),
    # across the epochs' boundary: the transits of two epochs in one exposure
    (3.2, np.array([1.5, 4.6])),
])
def test_mean_within_max_err_of_the_converged_quadrature(name, exp_time, middles):
    kw = dict(HOT_JUPITER, **EFFECTS[name])
    expected = converged_mean(middles, exp_time, **kw)
    got = integrated(middles, exp_time, **kw)
    assert np.abs(got - expected).max() <= 1e-8
    # the shift matters: the linear ephemeris' exposures are far off
    linear = transit(middles, exp_time=exp_time, supersample="integrate", **kw)
    assert np.abs(linear - expected).max() > 1e-5


@pytest.mark.parametrize("effects", [dict(rstar=1.0), dict(fp=1e-3, rstar=1.0, a_ellip=2e-5)])
def test_an_exposure_inside_a_window_is_the_linear_ephemeris_moved(effects):
    """Where the shift is constant over the whole exposure, the mean is the linear
    ephemeris' integrated exposure at t - δ, bit for bit: δn in transit n's window (and the
    mean of the two transits' offsets in the eclipse's between them with the light)."""
    kw = dict(HOT_JUPITER, **effects)
    delta = TIMES - 3.0 * np.arange(3)
    for n in range(3):
        t = TIMES[n] + np.linspace(-0.04, 0.04, 7)
        np.testing.assert_array_equal(
            integrated(t, SHORT, max_err=1e-7, **kw),
            transit(t - delta[n], exp_time=SHORT, supersample="integrate", max_err=1e-7, **kw))
    if "fp" in effects:
        t = 1.5 + 3.0 * np.arange(2)[:, None] + np.linspace(-0.04, 0.04, 5)
        mean = 0.5 * (delta[1:] + delta[:-1])[:, None]
        np.testing.assert_array_equal(
            integrated(t, SHORT, max_err=1e-7, **kw),
            transit(t - mean, exp_time=SHORT, supersample="integrate", max_err=1e-7, **kw))


def differences(t, exp_time, kw, name, step):
    if name == "transit_times":
        rows = []
        for k in range(TIMES.size):
            up, down = TIMES.copy(), TIMES.copy()
            up[k] += step
            down[k] -= step
            rows.append((integrated(t, exp_time, 1e-11, up, **kw)
                         - integrated(t, exp_time, 1e-11, down, **kw)) / (2.0 * step))
        return np.array(rows)
    x = kw.get(name, 0.0)
    return (integrated(t, exp_time, 1e-11, **dict(kw, **{name: x + step}))
            - integrated(t, exp_time, 1e-11, **dict(kw, **{name: x - step}))) / (2.0 * step)


@pytest.mark.parametrize("name, names", [
    ("light travel, dark", ("per", "rprs", "a", "inc", "rstar", "transit_times")),
    ("phase curve, light travel, eccentric",
     ("per", "rprs", "a", "inc", "ecc", "w", "rstar", "fp", "a_ellip", "hotspot_offset",
      "transit_times")),
])
def test_partials_against_central_differences(name, names):
    kw = dict(HOT_JUPITER, **EFFECTS[name])
    # short exposures at contacts; long ones over windows' edges, ramps and epochs' boundary
    cases = [(SHORT, SHORT_MIDDLES[::2]), (0.4, np.array([-0.1, 0.25, 1.3, 1.55, 2.9])),
             (3.2, np.array([1.5]))]
    for exp_time, t in cases:
        flux, partials = transit(t, exp_time=exp_time, supersample="integrate", max_err=1e-9,
                                 transit_times=TIMES, grad=True, **kw)
        np.testing.assert_allclose(flux, integrated(t, exp_time, 1e-9, **kw), rtol=0,
                                   atol=1e-9)
        assert np.all(partials["t0"] == 0.0)
        assert partials["transit_times"].shape == (TIMES.size,) + t.shape
        for each in names:
            step = 1e-5 * (kw.get(each, 1.0) if each in ("a", "rstar", "fp", "a_ellip")
                           else 1.0)
            np.testing.assert_allclose(partials[each], differences(t, exp_time, kw, each, step),
                                       rtol=1e-5, atol=2e-8, err_msg=f"{each}, {exp_time}")


def test_shapes_masks_nan_and_no_length():
    kw = dict(HOT_JUPITER, fp=1e-3, rstar=1.0, exp_time=SHORT, supersample="integrate",
              transit_times=TIMES)
    t = SHORT_MIDDLES[:12].reshape(3, 4)
    flux, partials = transit(t, grad=True, **kw)
    assert flux.shape == t.shape and partials["transit_times"].shape == (3,) + t.shape
    np.testing.assert_array_equal(flux.ravel(), transit(t.ravel(), **kw))
    one = transit(float(t[1, 2]), **kw)
    assert isinstance(one, float) and one == flux[1, 2]
    value, by = transit(float(t[1, 2]), grad=True, **kw)
    assert value == one and by["transit_times"].shape == (3,)
    masked = np.ma.masked_array(t, mask=t > 3.0)
    got = transit(masked, **kw)
    assert (got.mask == masked.mask).all()
    np.testing.assert_array_equal(got[~masked.mask].data, flux[~masked.mask])
    assert math.isnan(transit(np.nan, **kw))
    # an exposure of no length is the instant
    instant = dict(kw, exp_time=0.0)
    np.testing.assert_array_equal(transit(t, **instant), transit(t, **dict(instant,
                                                                           supersample=1)))
    with pytest.raises(ValueError, match="apart on the orbit") as caught:
        transit(t, **dict(kw, a=1.2, rprs=0.3))
    assert caught.value.arguments == ("transit_times",)


def test_channels_are_the_single_channel_calls():
    kw = dict(HOT_JUPITER, rstar=1.0, exp_time=0.4, supersample="integrate",
              transit_times=TIMES)
    t = np.array([-0.1, 0.25, 1.3, 3.0])
    rprs, fp = np.array([0.1, 0.12]), np.array([1e-3, 2e-3])
    flux, partials = transit(t, **dict(kw, rprs=rprs, fp=fp), grad=True)
    assert partials["transit_times"].shape == (2, TIMES.size) + t.shape
    for i in range(2):
        one, by = transit(t, **dict(kw, rprs=rprs[i], fp=fp[i]), grad=True)
        np.testing.assert_array_equal(flux[i], one)
        np.testing.assert_array_equal(partials["transit_times"][i], by["transit_times"])


def test_dask_blocks_and_transits_rows_are_the_call():
    da = pytest.importorskip("dask.array")
    from power2ld import transits
    kw = dict(HOT_JUPITER, fp=1e-3, rstar=1.0)
    t = np.linspace(-0.2, 6.2, 900)
    expected = integrated(t, SHORT, 1e-7, **kw)
    lazy = transit(da.from_array(t, chunks=300), exp_time=SHORT, supersample="integrate",
                   max_err=1e-7, transit_times=TIMES, **kw)
    np.testing.assert_array_equal(lazy.compute(), expected)
    table = dict({name: [value] * 2 for name, value in kw.items()},
                 transit_times=[TIMES, TIMES + 0.01])
    rows = transits(table, t, exp_time=SHORT, supersample="integrate", max_err=1e-7)
    np.testing.assert_array_equal(rows[0], expected)
    np.testing.assert_array_equal(rows[1], integrated(t, SHORT, 1e-7, TIMES + 0.01, **kw))
