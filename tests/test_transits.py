"""transits(): many models in one compiled call, each row bit for bit the transit() of that
row, and the table's input handled as transit handles its arguments."""

import textwrap
import warnings

import numpy as np
import pytest

from conftest import assert_same_bits, run_python
from power2ld import transit, transits

NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")


def table(rows, seed=0):
    """Circular and eccentric rows (ω over the whole circle), a few unusual ones that transit
    accepts: no occulter, a grazing body, a uniform disk with c2 < -2, an occulter larger than
    the star."""
    rng = np.random.default_rng(seed)
    params = dict(t0=rng.uniform(-0.01, 0.01, rows), per=rng.uniform(2.0, 5.0, rows),
                  rprs=rng.uniform(0.05, 0.2, rows), a=rng.uniform(6.0, 15.0, rows),
                  inc=rng.uniform(86.0, 90.0, rows), c1=rng.uniform(0.3, 0.8, rows),
                  c2=rng.uniform(0.3, 1.2, rows),
                  ecc=np.where(rng.random(rows) < 0.4, 0.0, rng.uniform(0.0, 0.6, rows)),
                  w=rng.uniform(-180.0, 540.0, rows))
    unusual = [dict(rprs=0.0), dict(inc=83.0, a=8.0, rprs=0.1), dict(c1=0.0, c2=-2.5),
               dict(rprs=1.5, ecc=0.3, w=300.0)]
    for i, change in enumerate(unusual[:rows]):
        for name, value in change.items():
            params[name][i] = value
    return params


def one_by_one(params, t, **options):
    rows = len(params["t0"])
    return np.array([transit(t if np.ndim(t) == 1 else t[i],
                             *(float(params[n][i]) for n in NAMES), **options)
                     for i in range(rows)])


@pytest.mark.parametrize("times", [10, 100, 3000])  # the kernel; either side of the interpolant
@pytest.mark.parametrize("options", [{}, dict(exp_time=0.02, supersample=5),
                                     dict(exp_time=0.01), dict(max_err=1e-10)])
def test_every_row_is_transit_of_that_row_bit_for_bit(times, options):
    params = table(30)
    t = np.linspace(-0.25, 0.25, times)
    t[::7] = np.nan
    want = one_by_one(params, t, **options)
    for nthreads in (1, 3, None):
        assert_same_bits(transits(params, t, nthreads=nthreads, client=False, **options), want)
    # one row of times a model, each its own
    own = t + np.random.default_rng(1).uniform(-0.05, 0.05, (30, 1))
    assert_same_bits(transits(params, own, client=False, **options),
                     one_by_one(params, own, **options))


def test_rows_of_every_length_share_the_threads_alike():
    # many short rows (blocks of rows) and few long ones (a row a block), rows without any
    # times, and no rows at all
    for rows, times in ((2000, 12), (3, 200_000), (5, 0)):
        params = table(rows, seed=rows)
        t = np.linspace(-0.2, 0.2, times)
        assert_same_bits(transits(params, t, client=False), one_by_one(params, t))
    # one row with most of the work, computed on every thread, among short ones shared out
    params = table(30, seed=4)
    t = np.tile(np.linspace(-0.2, 0.2, 60_000), (30, 1))
    mask = np.ones(t.shape, dtype=bool)
    mask[:, ::600] = False
    mask[4] = False
    t = np.ma.MaskedArray(t, mask=mask)
    got = transits(params, t, client=False)
    for i in (3, 4, 5):
        assert_same_bits(np.ma.getdata(got[i]),
                         np.ma.getdata(transit(t[i], *(params[n][i] for n in NAMES))))
    empty = {name: [] for name in NAMES}
    assert transits(empty, np.zeros(4), client=False).shape == (0, 4)


@pytest.mark.parametrize("shape", ["shared", "per row"])
def test_masked_times_keep_their_mask_and_are_not_computed(shape):
    params = table(6)
    rng = np.random.default_rng(2)
    base = np.linspace(-0.2, 0.2, 400)
    data = base if shape == "shared" else base + rng.uniform(-0.02, 0.02, (6, 1))
    # masked entries hold what transit would refuse to read as time, or would compute
    mask = rng.random(data.shape) < 0.8  # some rows then fall below the interpolant's size
    data = np.where(mask, 1e300, data)
    t = np.ma.MaskedArray(data, mask=mask)
    got = transits(params, t, client=False)
    assert isinstance(got, np.ma.MaskedArray)
    full_mask = np.broadcast_to(mask, (6, 400))
    np.testing.assert_array_equal(np.ma.getmaskarray(got), full_mask)
    assert np.isnan(np.ma.getdata(got)[full_mask]).all()
    for i in range(6):
        row = t if shape == "shared" else t[i]
        want = transit(row, *(float(params[n][i]) for n in NAMES))
        assert_same_bits(np.ma.getdata(got[i]), np.ma.getdata(want))


@pytest.mark.parametrize("rows", [1000, 6])  # checked as a table; row by row
@pytest.mark.parametrize("column, row, value, error, message", [
    ("rprs", 637, np.nan, ValueError,
     "params column rprs, row {row}: must be a finite number >= 0, got nan"),
    ("a", 3, 0.9, ValueError, "params column a, row {row}: must be > 1 stellar radius"),
    ("per", 999, 0.0, ValueError, "params column per, row {row}: must be > 0"),
    ("t0", 0, np.inf, ValueError, "params column t0, row {row}: must be finite, got inf"),
    ("ecc", 12, 1.0, ValueError, r"params column ecc, row {row}: must be in \[0, 1\)"),
    ("w", 5, np.nan, ValueError, "params column w, row {row}: must be finite"),
    ("c2", 8, -3.0, ValueError,
     "params column.s. c1, c2, row {row}: c1 = .* give the stellar disk"),
])
def test_a_bad_value_names_its_column_and_row(rows, column, row, value, error, message):
    params = table(rows)
    row = min(row, rows - 1)
    params[column][row] = value
    params[column][min(row + 1, rows - 1)] = value  # the first bad row is named
    with pytest.raises(error, match=message.format(row=row)):
        transits(params, np.linspace(-0.1, 0.1, 10), client=False)


@pytest.mark.parametrize("change, error, message", [
    (dict(per=np.array([True, True, False])), TypeError, "params column per must hold real"),
    (dict(inc=np.array([87.0, True, 88.0], dtype=object)), TypeError, "column inc .* booleans"),
    (dict(a=[8.0, 9.0, True]), TypeError, "params column a must hold real numbers, got booleans"),
    (dict(c1=np.array(["0.7", "0.7", "0.7"])), TypeError, "params column c1 must hold real"),
    (dict(rprs=np.array([0.1, 0.1, 0.1j])), TypeError, "params column rprs"),
    (dict(e=np.zeros(3)), ValueError, "both ecc and e"),
    (dict(a=np.ma.MaskedArray([8.0, 8.0, 8.0], mask=[False, True, False])), ValueError,
     "params column a, row 1: masked"),
    (dict(rprs=np.zeros(2)), ValueError, r"params column rprs must be one value a row \(3 rows\)"),
])
def test_columns_transit_would_refuse_are_refused(change, error, message):
    params = dict(table(3), **change)
    with pytest.raises(error, match=message):
        transits(params, np.zeros(5), client=False)


def test_a_bool_column_of_a_dataframe_is_refused_and_a_missing_value_names_its_row():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(table(4))
    with pytest.raises(TypeError, match="per must hold real"):
        transits(frame.assign(per=True), np.zeros(3), client=False)
    nullable = frame.astype({"rprs": "Float64"})
    nullable.loc[2, "rprs"] = pandas.NA
    with pytest.raises(ValueError, match="params column rprs, row 2: must be a finite number"):
        transits(nullable, np.zeros(3), client=False)


def test_e_and_omega_are_ecc_and_w_and_columns_not_read_are_named():
    params = table(8)
    t = np.linspace(-0.2, 0.2, 500)
    want = transits(params, t, client=False)
    aliased = {("e" if k == "ecc" else "omega" if k == "w" else k): v for k, v in params.items()}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to say about these columns
        assert_same_bits(transits(aliased, t, client=False), want)
        transits({k: v for k, v in params.items() if k not in ("ecc", "w")}, t, client=False)
    aliased["e"] = np.where(np.arange(8) == 2, 1.0, aliased["e"])
    with pytest.raises(ValueError, match=r"params column e, row 2: must be in \[0, 1\)"):
        transits(aliased, t, client=False)
    with pytest.warns(UserWarning, match="column.s. name, ecc_err not used") as caught:
        got = transits(dict(params, name=np.arange(8), ecc_err=np.zeros(8)), t, client=False)
    assert caught[0].filename == __file__
    assert_same_bits(got, want)
    with pytest.raises(ValueError, match="lacks the column.s. inc; columns not used: incl"):
        transits({("incl" if k == "inc" else k): v for k, v in params.items()}, t,
                 client=False)


def test_ctrl_c_stops_many_rows_quickly_and_returns_nothing():
    # rows of many times on few threads: the caller is itself deep inside a row when the
    # signal comes
    out = run_python(textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        from power2ld import transits
        signal.signal(signal.SIGINT, signal.default_int_handler)
        rows = 4
        params = dict(t0=np.zeros(rows), per=np.full(rows, 3.0), rprs=np.full(rows, 0.1),
                      a=np.full(rows, 8.0), inc=np.full(rows, 89.0), c1=np.full(rows, 0.7),
                      c2=np.full(rows, 0.6), ecc=np.full(rows, 0.3), w=np.full(rows, 40.0))
        t = np.linspace(-0.1, 0.1, 2_000_000)
        sent = []
        def interrupt():
            time.sleep(0.3)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        result = None
        try:
            result = transits(params, t, exp_time=0.01, supersample=3, nthreads=2,
                              client=False)
        except KeyboardInterrupt:
            print(f"interrupted after {time.perf_counter() - sent[0]:.3f} s", result)
    """), timeout=120)
    assert out.startswith("interrupted after") and out.split()[-1] == "None"
    assert float(out.split()[2]) < 0.2
