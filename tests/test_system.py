"""Per-epoch transit times, several planets around one star, and the overlaps of planets on the
stellar disk: against each transit shifted by hand, sums of single-planet curves, differences
and a brute-force count of the disks' common area."""

import io
import math
import warnings

import numpy as np
import pytest

import power2ld
from power2ld import _cli, _core, _system, overlaps, system, transit

ORBIT = dict(per=3.0, rprs=0.1, a=8.0, inc=87.0, c1=0.7, c2=0.6)
TIMES = np.array([0.0, 3.0 + 0.012, 6.0 - 0.02, 9.0 + 0.004, 12.0])  # five epochs, late and early


def boundaries(times):
    return 0.5 * (times[1:] + times[:-1])


def by_hand(t, times, ecc=0.0, w=90.0, **kw):
    """Each epoch's times computed by transit with t0 that epoch's transit time."""
    epoch = np.searchsorted(boundaries(times), t, side="right")
    flux = np.ones_like(t)
    for k, tk in enumerate(times):
        here = epoch == k
        if here.any():
            flux[here] = transit(t[here], tk, ORBIT["per"], ORBIT["rprs"], ORBIT["a"],
                                 ORBIT["inc"], ORBIT["c1"], ORBIT["c2"], ecc, w, **kw)
    return flux


def per_epoch(t, times=TIMES, ecc=0.0, w=90.0, **kw):
    return transit(t, 0.0, ORBIT["per"], ORBIT["rprs"], ORBIT["a"], ORBIT["inc"], ORBIT["c1"],
                   ORBIT["c2"], ecc, w, transit_times=times, **kw)


# --- per-epoch transit times ------------------------------------------------------------------

@pytest.mark.parametrize("ecc, w", [(0.0, 90.0), (0.3, 40.0)])
@pytest.mark.parametrize("smear", [{}, dict(exp_time=0.02, supersample=5)])
@pytest.mark.parametrize("order", ["sorted", "shuffled"])
def test_each_transit_is_the_one_shifted_by_hand(ecc, w, smear, order):
    t = np.linspace(-1.5, 13.5, 6001)
    if order == "shuffled":  # times of several epochs in every piece the model takes
        t = np.random.default_rng(1).permutation(t)
    got = per_epoch(t, ecc=ecc, w=w, max_err=1e-9, **smear)
    np.testing.assert_allclose(got, by_hand(t, TIMES, ecc, w, max_err=1e-9, **smear),
                               rtol=0, atol=2e-9)
    assert (got < 1.0).sum() > 100  # the transits are in it


def test_the_linear_ephemeris_is_one_case_and_nan_stays_nan():
    t = np.linspace(-0.2, 9.2, 3001)
    linear = 3.0 * np.arange(4) + 0.01
    # to rounding: t - T[k] in place of the linear ephemeris' reduced phase
    np.testing.assert_allclose(per_epoch(t, linear), transit(t, 0.01, *ORBIT.values()),
                               rtol=0, atol=1e-13)
    assert np.isnan(per_epoch(np.array([0.0, np.nan, 3.0]))[1])


def test_epochs_are_split_half_way_between_transit_times():
    rng = np.random.default_rng(2)
    t = np.concatenate([rng.uniform(-10.0, 25.0, 2000), boundaries(TIMES),
                        np.nextafter(boundaries(TIMES), -np.inf), [-np.inf, np.inf]])
    want = np.searchsorted(boundaries(TIMES), t, side="right")
    np.testing.assert_array_equal(_core.transit_epochs(t, TIMES), want)
    assert _core.transit_epochs(np.array([np.nan]), TIMES)[0] == TIMES.size - 1


@pytest.mark.parametrize("kw", [{}, dict(ecc=0.2, w=30.0, exp_time=0.02, supersample=5)])
def test_partials_by_each_transit_time(kw):
    t = np.linspace(-0.2, 12.2, 1500)
    ecc, w = kw.get("ecc", 0.0), kw.get("w", 90.0)
    smear = {name: value for name, value in kw.items() if name not in ("ecc", "w")}
    flux, partials = per_epoch(t, grad=True, max_err=1e-10, **kw)
    by = partials["transit_times"]
    assert by.shape == (TIMES.size,) + t.shape
    assert not partials["t0"].any()  # the flux no longer depends on t0
    epoch = np.searchsorted(boundaries(TIMES), t, side="right")
    for k, tk in enumerate(TIMES):
        here = epoch == k
        assert not by[k, ~here].any()
        # the linear model's partial by t0, its t0 that transit time
        want = transit(t[here], tk, *ORBIT.values(), ecc, w, grad=True, max_err=1e-10,
                       **smear)[1]["t0"]
        np.testing.assert_allclose(by[k, here], want, rtol=0, atol=1e-8)
        # and central differences
        h = 1e-5
        up, down = TIMES.copy(), TIMES.copy()
        up[k] += h
        down[k] -= h
        difference = (per_epoch(t, up, max_err=1e-12, **kw)
                      - per_epoch(t, down, max_err=1e-12, **kw)) / (2 * h)
        # (loose: a sub-exposure at a contact puts a kink within the step)
        np.testing.assert_allclose(by[k], difference, rtol=0, atol=1e-3 * np.abs(by[k]).max())
    # per at fixed transit times moves only the orbit's speed
    h = 1e-6
    step = {**ORBIT}
    fluxes = []
    for sign in (1, -1):
        step["per"] = ORBIT["per"] + sign * h
        fluxes.append(transit(t, 0.0, *step.values(), ecc, w, transit_times=TIMES,
                              max_err=1e-12, **smear))
    np.testing.assert_allclose(partials["per"], (fluxes[0] - fluxes[1]) / (2 * h), rtol=0,
                               atol=1e-4 * np.abs(partials["per"]).max())


def test_partials_keep_the_shape_of_t():
    flux, partials = per_epoch(0.01, grad=True)
    assert isinstance(flux, float) and partials["transit_times"].shape == (TIMES.size,)
    assert partials["transit_times"][0] != 0.0
    flux, partials = per_epoch(np.zeros((2, 3)), grad=True)
    assert partials["transit_times"].shape == (TIMES.size, 2, 3)


def test_a_dask_array_gives_the_same_numbers():
    da = pytest.importorskip("dask.array")
    t = np.linspace(-0.5, 12.5, 4000)
    lazy = per_epoch(da.from_array(t, chunks=1000))
    np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), per_epoch(t))


@pytest.mark.parametrize("times, error", [
    ([0.0, 3.0, 2.9], ValueError),        # out of order
    ([0.0, 3.0, 9.0], ValueError),        # a transit missing
    ([0.0, 0.5], ValueError),             # two in one epoch
    ([0.0, np.nan], ValueError),
    ([np.inf], ValueError),
    ([], ValueError),
    ([[0.0, 3.0]], ValueError),
    (["0", "3"], TypeError),
])
def test_transit_times_that_are_refused(times, error):
    with pytest.raises(error) as caught:
        per_epoch(np.array([0.0]), times)
    if error is ValueError:
        assert caught.value.argument == "transit_times"


@pytest.mark.parametrize("count", [5, 64, 65, 300])  # checked in floats up to 64, else NumPy
@pytest.mark.parametrize("fault, words", [
    (None, None),
    ("nan", "finite"),
    ("inf", "finite"),
    ("late", "gap"),
])
def test_many_or_few_transit_times_are_checked_alike(count, fault, words):
    times = 3.0 * np.arange(count) + 0.002 * np.sin(np.arange(count))
    last = count - 1  # the last gap, which a check that stops early would miss
    if fault == "nan":
        times[last] = np.nan
    elif fault == "inf":
        times[last] = np.inf
    elif fault == "late":
        times[last] += 1.6
    if fault is None:
        assert np.all(per_epoch(np.array([0.0]), times) <= 1.0)
        return
    with pytest.raises(ValueError, match="finite" if words == "finite" else
                       rf"transit_times\[{last}\] - transit_times\[{last - 1}\]"):
        per_epoch(np.array([0.0]), times)


# --- several planets -------------------------------------------------------------------------

STAR = dict(c1=0.7, c2=0.6)
B = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0)
C = dict(t0=0.4, per=7.0, rprs=0.06, a=14.0, inc=89.2, ecc=0.1, w=30.0)


def single(t, p, max_err, **kw):
    return transit(t, p["t0"], p["per"], p["rprs"], p["a"], p["inc"], STAR["c1"], STAR["c2"],
                   p.get("ecc", 0.0), p.get("w", 90.0), max_err=max_err,
                   transit_times=p.get("transit_times"), **kw)


def as_structured(*planets):
    names = ["name", "t0", "per", "rprs", "a", "inc", "ecc", "w"]
    rows = [(n, *(p.get(k, {"ecc": 0.0, "w": 90.0}.get(k)) for k in names[1:]))
            for n, p in zip("bc", planets)]
    return np.array(rows, dtype=[("name", "U8")] + [(k, "f8") for k in names[1:]])


ARCHIVE = {"t0": "pl_tranmid", "per": "pl_orbper", "rprs": "pl_ratror", "a": "pl_ratdor",
           "inc": "pl_orbincl", "ecc": "pl_orbeccen", "w": "pl_orblper"}


@pytest.mark.parametrize("form", ["mapping", "sequence", "structured", "dataframe", "archive"])
def test_a_system_is_the_sum_of_its_planets(form):
    t = np.linspace(-0.3, 14.5, 5000)
    planets = {
        "mapping": {"b": B, "c": C},
        "sequence": [B, C],
        "structured": as_structured(B, C),
        "dataframe": None,
        "archive": [{ARCHIVE[k]: v for k, v in p.items()} | {"pl_letter": n}
                    for n, p in zip("bc", (B, C))],
    }[form]
    if form == "dataframe":
        pd = pytest.importorskip("pandas")
        planets = pd.DataFrame(as_structured(B, C))
    want = 1.0 + (single(t, B, 5e-7) - 1.0) + (single(t, C, 5e-7) - 1.0)
    np.testing.assert_array_equal(system(t, STAR, planets, max_err=1e-6), want)


def test_a_system_with_transit_times_and_its_partials():
    t = np.linspace(-0.3, 14.5, 3000)
    b = dict(B, transit_times=TIMES)
    flux, partials = system(t, STAR, {"b": b, "c": C}, grad=True)
    fb, pb = single(t, b, 5e-7, grad=True)
    fc, pc = single(t, C, 5e-7, grad=True)
    np.testing.assert_array_equal(flux, 1.0 + (fb - 1.0) + (fc - 1.0))
    for name in pb:
        np.testing.assert_array_equal(partials["planets"]["b"][name], pb[name])
    for name in STAR:
        np.testing.assert_array_equal(partials["star"][name], pb[name] + pc[name])
    assert partials["planets"]["b"]["transit_times"].shape == (TIMES.size, t.size)


@pytest.mark.parametrize("planets, star, words", [
    ({"b": dict(B, mass=1.0)}, STAR, "unknown parameter 'mass'"),
    ({"b": {k: v for k, v in B.items() if k != "a"}}, STAR, "lacks a"),
    ({"b": dict(B, omega=10.0, w=10.0)}, STAR, "w given twice"),
    ([], STAR, "at least one planet"),
    ({"star": B}, STAR, "names of their own"),
    ({"b": B}, dict(c1=0.7), "star lacks c2"),
    ({"b": dict(B, rprs=[0.1, 0.2])}, STAR, "one number"),
])
def test_systems_that_are_refused(planets, star, words):
    with pytest.raises(ValueError, match=words):
        system(np.array([0.0]), star, planets)


# --- planets overlapping on the disk ---------------------------------------------------------

def brute_common_point(p1, r1, p2, r2, n=801):
    """Whether the unit disk and the two disks share a point, by a grid over the smaller
    planet's disk."""
    (x, y), r = (p1, r1) if r1 <= r2 else (p2, r2)
    gx, gy = np.meshgrid(np.linspace(x - r, x + r, n), np.linspace(y - r, y + r, n))
    inside = ((np.hypot(gx, gy) < 1.0) & (np.hypot(gx - p1[0], gy - p1[1]) < r1)
              & (np.hypot(gx - p2[0], gy - p2[1]) < r2))
    return bool(inside.any())


@pytest.mark.parametrize("p1, r1, p2, r2, front, want", [
    ((0.0, 0.0), 0.1, (0.05, 0.0), 0.1, True, True),       # both in the middle of the disk
    ((1.08, 0.08), 0.1, (1.08, -0.08), 0.1, True, False),  # both touch the star; their lens not
    ((0.99, 0.08), 0.1, (0.99, -0.08), 0.1, True, True),   # the lens reaches onto the star
    ((0.5, 0.0), 0.3, (0.55, 0.05), 0.05, True, True),     # one inside the other
    ((0.3, 0.0), 0.1, (0.55, 0.0), 0.1, True, False),      # apart
    ((0.0, 0.0), 0.1, (0.0, 0.0), 0.1, False, False),      # one behind the star
    ((-0.9, 0.4), 0.2, (-0.95, 0.15), 0.15, True, True),
])
def test_the_three_disks_common_point(p1, r1, p2, r2, front, want):
    if front:
        assert brute_common_point(p1, r1, p2, r2) == want
    one = (np.array([p1[0]]), np.array([p1[1]]), np.array([True]))
    two = (np.array([p2[0]]), np.array([p2[1]]), np.array([front]))
    assert bool(_system._common_point(one, r1, two, r2)[0]) == want


def test_overlapping_planets_warn_with_their_names_and_span():
    # one line of sight at t = 0, 0.057 apart on the sky: the inner planet overtakes the outer
    planets = {"b": dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=89.3),
               "c": dict(t0=0.0, per=6.0, rprs=0.08, a=12.7, inc=89.3)}
    t = np.linspace(-0.2, 0.2, 4001)
    with pytest.warns(power2ld.OverlapWarning, match="b and c") as caught:
        system(t, STAR, planets)
    (found,) = caught[0].message.overlaps
    # by hand: near the middle of the disk, they overlap where their centres are closer than
    # the sum of their radii
    cos_inc = math.cos(math.radians(89.3))
    xb, yb = 8.0 * np.sin(2 * math.pi * t / 3.0), -8.0 * np.cos(2 * math.pi * t / 3.0) * cos_inc
    xc, yc = 12.7 * np.sin(math.pi * t / 3.0), -12.7 * np.cos(math.pi * t / 3.0) * cos_inc
    near = t[np.hypot(xb - xc, yb - yc) < 0.18]
    assert found == (("b", "c"), near[0], near[-1], near.size)
    assert overlaps(t, planets) == [found]
    # c's node turned by 180 degrees puts it 0.25 from b's path: they do not meet
    apart = {"b": planets["b"], "c": dict(planets["c"], omega_node=180.0)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        system(t, STAR, apart)
        system(t, STAR, planets, overlaps="ignore")
    assert overlaps(t, apart) == []


def test_overlaps_follow_the_transit_times():
    # c's transit 0.01 d early: b, faster, catches up with it on the disk later than at 0
    b = dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=90.0)
    c = dict(t0=0.0, per=6.0, rprs=0.08, a=12.7, inc=90.0)
    t = np.linspace(-0.2, 0.3, 5001)
    (on_time,) = overlaps(t, [b, c])
    (early,) = overlaps(t, [b, dict(c, transit_times=np.array([-0.01, 5.99]))])
    vb, vc = 2 * math.pi * 8.0 / 3.0, 2 * math.pi * 12.7 / 6.0  # speeds on the sky near transit
    assert abs(on_time.start + 0.18 / (vb - vc)) < 1e-3  # |vb t - vc t| < rb + rc
    assert abs(early.start - (vc * 0.01 - 0.18) / (vb - vc)) < 1e-3


# --- the command line ------------------------------------------------------------------------

def test_command_line_transit_times(tmp_path, capsys):
    path = tmp_path / "tt.csv"
    path.write_text("transit_time\n" + "\n".join(repr(float(x)) for x in TIMES) + "\n")
    assert _cli.main(["--transit-times", str(path), "--start", "2.8", "--stop", "3.2",
                      "--points", "101"]) == 0
    rows = np.loadtxt(io.StringIO(capsys.readouterr().out), delimiter=",", skiprows=1)
    t = rows[:, 0]
    np.testing.assert_allclose(rows[:, 2], per_epoch(t), rtol=0, atol=2e-12)
    d = power2ld.separation(t - (TIMES[1] - 0.0), 0.0, 3.0, 8.0, 87.0)
    np.testing.assert_allclose(rows[:, 1], d, rtol=0, atol=1e-10)
    path.write_text("0\n9\n")
    with pytest.raises(SystemExit):
        _cli.main(["--transit-times", str(path)])
    assert "--transit-times" in capsys.readouterr().err


def test_the_ttv_example_recovers_its_transit_times():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ttv.py"
    if not path.exists():
        pytest.skip("run without the source tree")
    found = importlib.util.spec_from_file_location("ttv_example", path)
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    offsets, errors, shape, _ = example.fit(seed=5)
    pulls = (offsets - example.injected_offsets()) / errors
    assert np.all(np.abs(pulls) < 4.0), pulls
    assert np.all((errors > 0.05 * example.MINUTE) & (errors < example.MINUTE)), errors
    for name, (value, error) in shape.items():
        assert abs(value - example.SHAPE[name]) < 4 * error, name
