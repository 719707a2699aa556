"""transits with the planet's light, the light-travel time and transit times: each such row is
transit's call with that row's keywords, bit for bit, locally and on a cluster; and system over
Dask arrays of times."""

import warnings

import numpy as np
import pytest

from power2ld import transit, transits

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2")


@pytest.fixture
def params():
    return dict(t0=[0.0, 0.01, 0.0, 0.0], per=[3.0] * 4, rprs=[0.1, 0.12, 0.1, 0.09],
                a=[8.0] * 4, inc=[87.0, 87.0, 87.0, 88.0], c1=[0.7] * 4, c2=[0.6] * 4,
                fp=[0.0, 1e-3, 2e-3, 0.0], rstar=[np.nan, 1.0, np.nan, np.nan],
                phase_function=["lambert", "lambert", "cosine", "lambert"],
                fp_night=[0.0, 0.0, 1e-4, 0.0], hotspot_offset=[0.0, 0.0, 20.0, 0.0],
                a_ellip=[0.0, 0.0, 0.0, 5e-5], a_beam=[0.0, 0.0, 0.0, 2e-6])


def by_transit(params, i, t):
    kw = {name: params[name][i] for name in ("fp", "phase_function", "fp_night",
                                             "hotspot_offset", "a_ellip", "a_beam")}
    if not np.isnan(params["rstar"][i]):
        kw["rstar"] = params["rstar"][i]
    return transit(t, *(params[name][i] for name in NAMES), exp_time=0.02, supersample=3, **kw)


@pytest.mark.parametrize("layout", ["shared", "own", "masked", "frame"])
def test_rows_with_light_are_transit_of_the_row(params, layout):
    t = np.linspace(-1.6, 1.6, 161)
    table = params
    if layout == "own":
        t = t + 0.01 * np.arange(4)[:, None]
    if layout == "frame":
        pd = pytest.importorskip("pandas")
        table = pd.DataFrame(params)
    if layout == "masked":
        t = np.ma.MaskedArray(t, mask=np.arange(t.size) % 7 == 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the light columns are read, not warned about
        flux = transits(table, t, exp_time=0.02, supersample=3)
    for i in range(4):
        times = t if t.ndim == 1 else t[i]
        if layout == "masked":
            kept = ~np.ma.getmaskarray(t)
            np.testing.assert_array_equal(flux[i][kept], by_transit(params, i, times.data[kept]))
            assert flux.mask[i].tolist() == t.mask.tolist()
        else:
            np.testing.assert_array_equal(flux[i], by_transit(params, i, times))
    dark = transit(t if t.ndim == 1 else t[1], *(params[n][1] for n in NAMES),
                   exp_time=0.02, supersample=3)
    assert np.nanmax(np.abs(np.ma.getdata(flux[1]) - np.ma.getdata(dark))) > 5e-4  # eclipse


@pytest.mark.parametrize("layout", ["shared", "masked"])
def test_an_emission_spectrums_rows_on_one_orbit_are_transit_of_the_row(layout):
    # rows of one orbit differing in the law, rprs and fp: computed together, each row's bits
    # its own call's; beside them a row on another orbit and one with the light-travel time
    rows = 7
    params = dict(t0=[0.0] * rows, per=[3.0] * rows, rprs=np.linspace(0.09, 0.11, rows),
                  a=[8.0] * rows, inc=[87.0] * rows, c1=np.linspace(0.5, 0.7, rows),
                  c2=[0.6] * rows, fp=np.linspace(0.0, 1e-3, rows),
                  rstar=[np.nan] * (rows - 1) + [1.0], phase_function=["cosine"] * rows,
                  fp_night=[1e-5] * rows, hotspot_offset=[10.0] * rows,
                  a_ellip=[2e-5] * rows, a_beam=[0.0] * rows)
    params["inc"][3] = 86.0  # another orbit
    t = np.linspace(-0.2, 3.2, 400)
    if layout == "masked":
        t = np.ma.MaskedArray(t, mask=np.arange(t.size) % 5 == 0)
    flux = transits(params, t, exp_time=0.02, supersample=3)
    kept = ~np.ma.getmaskarray(t)
    for i in range(rows):
        np.testing.assert_array_equal(np.ma.getdata(flux[i])[kept],
                                      by_transit(params, i, np.ma.getdata(t)[kept]))
    # a bad value in such a row is refused naming its row, as each row alone would be
    params["fp"][5] = -1e-3
    with pytest.raises(ValueError, match="column\\(s\\) fp, row 5"):
        transits(params, t, exp_time=0.02, supersample=3)


@pytest.mark.parametrize("column, value, words", [
    ("fp", -1e-3, "column(s) fp, row 2"),
    ("rstar", 0.0, "column(s) rstar, row 2"),
    ("phase_function", "sine", "row 2"),
    ("fp_night", 1e-4, "row 1"),  # with the Lambert sphere
])
def test_bad_light_values_name_the_column_and_row(params, column, value, words):
    row = 1 if column == "fp_night" else 2
    params[column][row] = value
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
        transits(params, np.linspace(-0.1, 0.1, 11))


def ttv_rows():
    """Three models, the first and last with transit times of their own (the last late, then
    early), the middle one on its linear ephemeris."""
    times = [np.array([0.0, 3.0 + 0.01, 6.0 - 0.004]), None,
             np.array([0.002, 3.0 - 0.006, 6.0 + 0.003])]
    return dict(t0=[0.0, 0.0, 0.0], per=[3.0] * 3, rprs=[0.1, 0.11, 0.09], a=[8.0] * 3,
                inc=[87.0, 88.0, 89.0], c1=[0.7] * 3, c2=[0.6] * 3), times


def with_times(params, i, t, times, **options):
    return transit(t, *(params[name][i] for name in NAMES), transit_times=times[i], **options)


@pytest.mark.parametrize("form", ["object column", "frame", "2-D column", "structured"])
def test_rows_with_transit_times_are_transit_of_the_row(form):
    params, times = ttv_rows()
    t = np.linspace(-0.15, 6.15, 631)
    table = dict(params, transit_times=times)
    if form == "frame":
        pd = pytest.importorskip("pandas")
        table = pd.DataFrame(table)
        table = table.iloc[::-1].sort_index()  # the cells move with their rows
    elif form in ("2-D column", "structured"):
        grid = np.array([times[0], [np.nan] * 3, times[2]])
        table = dict(params, transit_times=grid)
        if form == "structured":
            dtype = [(name, float) for name in NAMES] + [("transit_times", float, (3,))]
            table = np.array(list(zip(*(params[name] for name in NAMES), grid)), dtype=dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the column is read, not warned about
        flux = transits(table, t, exp_time=0.02, supersample=3)
    for i in range(3):
        np.testing.assert_array_equal(
            flux[i], with_times(params, i, t, times, exp_time=0.02, supersample=3))
    # the shifted transits really are there: not the linear ephemeris
    linear = transit(t, *(params[name][0] for name in NAMES))
    assert np.abs(flux[0] - linear).max() > 1e-3


def test_transit_times_on_a_cluster_are_the_local_bits():
    distributed = pytest.importorskip("distributed")
    params, times = ttv_rows()
    table = dict(params, transit_times=list(times), fp=[0.0, 1e-3, 0.0])
    t = np.linspace(-0.15, 6.15, 300) + 0.001 * np.arange(3)[:, None]
    local = transits(table, t, client=False)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                            dashboard_address=None) as client:
        np.testing.assert_array_equal(transits(table, t, client=client), local)
        table["transit_times"][2] = np.array([0.0, 9.0])  # not consecutive transits
        with pytest.raises(ValueError, match=r"column\(s\) transit_times, row 2"):
            transits(table, t, client=client)
    for i in range(3):
        kw = dict(fp=table["fp"][i]) if i == 1 else dict(transit_times=times[i])
        np.testing.assert_array_equal(local[i], transit(t[i], *(params[n][i] for n in NAMES),
                                                        **kw))


@pytest.mark.parametrize("cells, words", [
    ([np.array([0.0, 3.0])] * 2, "3 rows"),
    ("abc", "one array of times a row"),
    ([np.array([0.0, 3.0]), None, np.array([0.0, np.inf])], r"column\(s\) transit_times, row 2"),
])
def test_bad_transit_times_columns_name_the_column(cells, words):
    params, _ = ttv_rows()
    with pytest.raises(ValueError, match=words):
        transits(dict(params, transit_times=cells), np.linspace(-0.1, 0.1, 11))


def two_planets():
    times = np.array([0.0, 3.0 + 0.01, 6.0 - 0.004])
    return {"b": dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=87.0, transit_times=times),
            "c": dict(t0=0.5, per=7.5, rprs=0.05, a=14.0, inc=89.0, ecc=0.1, w=70.0)}


def test_system_over_dask_chunks_gives_the_numpy_bits():
    da = pytest.importorskip("dask.array")
    from power2ld import system
    star = dict(c1=0.7, c2=0.6)
    t = np.linspace(-0.2, 6.2, 642).reshape(2, -1)
    expected = system(t, star, two_planets(), exp_time=0.02, supersample=3)
    for chunks in [(1, 107), (2, 321)]:  # blocks of a few hundred points, as dask.md says
        lazy = system(da.from_array(t, chunks=chunks), star, two_planets(), exp_time=0.02,
                      supersample=3)
        assert lazy.chunks == da.from_array(t, chunks=chunks).chunks
        np.testing.assert_array_equal(lazy.compute(), expected)


def test_system_over_dask_checks_now_and_warns_of_overlaps_when_computed():
    da = pytest.importorskip("dask.array")
    from power2ld import OverlapWarning, system
    star = dict(c1=0.7, c2=0.6)
    t = da.from_array(np.linspace(-0.2, 0.2, 41), chunks=10)
    with pytest.raises(ValueError, match="grad"):
        system(t, star, two_planets(), grad=True)
    with pytest.raises(ValueError, match="exp_time"):
        system(t, star, two_planets(), exp_time=-1.0)  # before any block is computed
    aligned = [dict(t0=0.0, per=3.0, rprs=0.1, a=8.0, inc=90.0),
               dict(t0=0.0, per=5.0, rprs=0.1, a=11.0, inc=90.0)]
    lazy = system(t, star, aligned)
    with pytest.warns(OverlapWarning):
        lazy.compute(scheduler="sync")
