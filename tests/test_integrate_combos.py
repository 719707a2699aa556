"""Integrated exposures (supersample="integrate") with channels, with transits and on the command
line: every channel and every row is the single transit call, bit for bit, and the command line's
CSV is the API's flux."""

import io

import numpy as np
import pytest

from conftest import assert_same_bits
from power2ld import _cli, _cli_plot, _orbit, transit, transits

ORBIT = dict(t0=0.0, per=3.0, a=8.0, inc=87.0)
INTEGRATE = dict(exp_time=0.02, supersample="integrate")
# Channels whose contacts differ: small, large, grazing-sized and a body larger than the star.
RPRS = np.array([0.1, 0.13, 0.08, 0.2, 1.2, 0.05])
C1 = np.array([0.7, 0.6, 0.75, 0.65, 0.7, 0.5])
C2 = np.array([0.6, 0.5, 0.7, 0.4, 0.6, -0.5])


def single(t, i, rprs=RPRS, c1=C1, c2=C2, ecc=0.0, w=90.0, **kw):
    return transit(t, ORBIT["t0"], ORBIT["per"], float(rprs[i]), ORBIT["a"], ORBIT["inc"],
                   float(c1[i]), float(c2[i]), ecc, w, **INTEGRATE, **kw)


def assert_rows_are_single_calls(got, count, t, grad, **kw):
    for i in range(count):
        want = single(t, i, **kw, grad=grad)
        if not grad:
            assert_same_bits(got[i], want)
            continue
        assert sorted(got[1]) == sorted(want[1])
        assert_same_bits(got[0][i], want[0])
        for name, value in want[1].items():
            assert_same_bits(got[1][name][i], value)


TIMES = np.linspace(-0.09, 0.09, 37)
EPOCHS = np.array([0.0, 3.004])


@pytest.mark.parametrize("grad", [False, True])
@pytest.mark.parametrize("count, kw, t", [
    (2, {}, TIMES),
    (6, {}, TIMES),
    (3, dict(ecc=0.2, w=40.0), TIMES),
    # exposures across the epoch boundary too: partials by both transit times
    (3, dict(transit_times=EPOCHS), np.concatenate([TIMES, 1.5 + TIMES[::6], 3.0 + TIMES])),
    (2, dict(fp=1e-3, rstar=1.1, phase_function="cosine", fp_night=1e-4),
     np.linspace(-1.6, 1.6, 41)),
])
def test_each_channel_is_the_single_integrated_call(count, kw, t, grad):
    got = transit(t, ORBIT["t0"], ORBIT["per"], RPRS[:count], ORBIT["a"], ORBIT["inc"],
                  C1[:count], C2[:count], kw.get("ecc", 0.0), kw.get("w", 90.0), **INTEGRATE,
                  grad=grad, **{k: v for k, v in kw.items() if k not in ("ecc", "w")})
    flux = got[0] if grad else got
    assert flux.shape == (count,) + t.shape
    if grad and "transit_times" in kw:
        assert got[1]["transit_times"].shape == (count, EPOCHS.size) + t.shape
    assert_rows_are_single_calls(got, count, t, grad, **kw)


def test_channel_vectors_of_fp_scalars_and_masks():
    t = np.linspace(-1.6, 1.6, 33)
    fp = np.array([0.0, 1e-3, 2e-3])
    flux = transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=fp, **INTEGRATE)
    for i in range(3):  # one radius broadcast against three eclipse depths
        assert_same_bits(flux[i], transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, fp=fp[i],
                                          **INTEGRATE))
    assert transit(0.01, 0.0, 3.0, RPRS[:3], 8.0, 87.0, C1[:3], C2[:3], **INTEGRATE).shape \
        == (3,)
    masked = np.ma.masked_array(TIMES, mask=TIMES > 0.05)
    got = transit(masked, 0.0, 3.0, RPRS[:2], 8.0, 87.0, C1[:2], C2[:2], **INTEGRATE)
    assert isinstance(got, np.ma.MaskedArray) and got.mask[:, -1].all()
    for i in range(2):
        assert_same_bits(got.filled(np.nan)[i], single(masked, i).filled(np.nan))
    empty = transit(TIMES, 0.0, 3.0, [], 8.0, 87.0, 0.7, 0.6, **INTEGRATE)
    assert empty.shape == (0, TIMES.size)


def test_integrated_channels_are_exposure_means():
    """An independent reference: the exact flux's mean over each exposure, split at the
    contacts (the command line's plot's reference), and not the instantaneous flux."""
    t = np.linspace(-0.08, 0.08, 9)
    flux = transit(t, 0.0, 3.0, RPRS[:2], 8.0, 87.0, C1[:2], C2[:2], max_err=1e-8,
                   **INTEGRATE)
    orbit = _orbit.orbit_elements(0.0, 3.0, 8.0, 87.0, 0.0, 90.0)
    for i in range(2):
        system = dict(ORBIT, ecc=0.0, w=90.0, rprs=RPRS[i], c1=C1[i], c2=C2[i])
        means = _cli_plot.exact_means(t, system, orbit, INTEGRATE["exp_time"])
        np.testing.assert_allclose(flux[i], means, rtol=0, atol=2e-8)
        now = transit(t, 0.0, 3.0, RPRS[i], 8.0, 87.0, C1[i], C2[i])
        assert np.abs(now - means).max() > 1e-4


def test_vmap_over_channels_with_integrate_is_the_numpy_call():
    jax = pytest.importorskip("jax")
    jax.config.update("jax_enable_x64", True)
    from power2ld import jax as p2

    t = jax.numpy.asarray(TIMES[::3])

    def one(r, c2):
        return p2.transit(t, 0.0, 3.0, r, 8.0, 87.0, 0.7, c2, **INTEGRATE)

    rprs, c2 = RPRS[:3], C2[:3]
    flux = jax.vmap(one)(rprs, c2)
    jac = jax.vmap(jax.jacfwd(one))(rprs, c2)  # by rprs, which moves the contacts
    want, partials = transit(np.asarray(t), 0.0, 3.0, rprs, 8.0, 87.0, 0.7, c2, grad=True,
                             **INTEGRATE)
    assert_same_bits(flux, transit(np.asarray(t), 0.0, 3.0, rprs, 8.0, 87.0, 0.7, c2,
                                   **INTEGRATE))
    assert_same_bits(jac, partials["rprs"])


@pytest.mark.parametrize("call, words, names", [
    (lambda: transit(TIMES, 0.0, 3.0, [0.1, -0.1], 8.0, 87.0, 0.7, 0.6, **INTEGRATE),
     "channel 1", ("rprs",)),
    (lambda: transit(TIMES, 0.0, 3.0, [0.1, 0.1], 8.0, 87.0, 0.7, 0.6, fp=[1e-3, -1e-3],
                     **INTEGRATE), "channel 1", ("fp",)),
    (lambda: transit(TIMES, 0.0, 3.0, [0.1, 0.1], 8.0, 87.0, 0.7, 0.6, fp=[0.0] * 3,
                     **INTEGRATE), "fp must be", ("fp",)),
    (lambda: transit(TIMES, 0.0, 3.0, [0.1, 0.1], 8.0, 87.0, 0.7, 0.6, exp_time=-1.0,
                     supersample="integrate"), "exp_time", ("exp_time",)),
    (lambda: transit(TIMES, 0.0, 3.0, [0.1, 0.1], 8.0, 87.0, 0.7, 0.6, exp_time=0.02,
                     supersample="integral"), "'integrate'", ("supersample",)),
])
def test_refusals_name_the_argument(call, words, names):
    with pytest.raises(ValueError, match=words) as error:
        call()
    assert error.value.arguments == names


def test_dask_times_with_integrated_channels_are_refused_naming_t():
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match="NumPy array t") as error:
        transit(da.from_array(TIMES, chunks=10), 0.0, 3.0, [0.1, 0.12], 8.0, 87.0, 0.7, 0.6,
                **INTEGRATE)
    assert error.value.arguments == ("t",)


NAMES = ("t0", "per", "rprs", "a", "inc", "c1", "c2", "ecc", "w")


@pytest.fixture
def table():
    """Four models: two on one orbit, an eccentric one, and one with the planet's light."""
    return dict(t0=[0.0, 0.0, 0.01, 0.0], per=[3.0] * 4, rprs=[0.1, 0.12, 0.1, 0.09],
                a=[8.0] * 4, inc=[87.0, 87.0, 88.0, 87.0], c1=[0.7] * 4,
                c2=[0.6, 0.5, 0.6, 0.6], ecc=[0.0, 0.0, 0.1, 0.0], w=[90.0, 90.0, 30.0, 90.0],
                fp=[0.0, 0.0, 0.0, 1e-3])


def row_call(table, i, t, **kw):
    fp = table.get("fp", [0.0] * 4)[i]
    return transit(t, *(table[name][i] for name in NAMES), fp=fp, **INTEGRATE, **kw)


@pytest.mark.parametrize("layout", ["mapping", "structured", "frame", "own times", "masked",
                                    "masked own times"])
def test_transits_rows_are_the_single_integrated_call(table, layout):
    t = np.linspace(-0.1, 0.1, 41)
    params = table
    if layout == "structured":
        params = np.rec.fromarrays([np.asarray(v) for v in table.values()],
                                   names=list(table))
    if layout == "frame":
        params = pytest.importorskip("pandas").DataFrame(table)
    if "own times" in layout:
        t = t + 0.003 * np.arange(4)[:, None]
    if "masked" in layout:
        t = np.ma.masked_array(t, mask=np.abs(t - 0.01 * (t.ndim - 1)) > 0.08)
    flux = transits(params, t, **INTEGRATE)
    assert flux.shape == (4, 41) and isinstance(flux, np.ma.MaskedArray) == ("masked" in layout)
    for i in range(4):
        times = t[i] if t.ndim == 2 else t
        if "masked" in layout:
            assert_same_bits(flux[i].filled(np.nan), row_call(table, i, times).filled(np.nan))
        else:
            assert_same_bits(flux[i], row_call(table, i, times))


@pytest.mark.parametrize("nthreads", [1, 2, 8])
def test_dark_channels_and_rows_keep_the_bits_on_any_threads(nthreads):
    """One channel or row a thread, or each on every thread: the single call's bits."""
    t = np.linspace(-0.1, 0.1, 61)
    flux = transit(t, 0.0, 3.0, RPRS, 8.0, 87.0, C1, C2, nthreads=nthreads, **INTEGRATE)
    count = RPRS.size
    table = dict(t0=[0.0] * count, per=[3.0] * count, rprs=RPRS, a=[8.0] * count,
                 inc=[87.0] * count, c1=C1, c2=C2)
    own = t + 0.002 * np.arange(count)[:, None]
    rows = transits(table, own, nthreads=nthreads, **INTEGRATE)
    for i in range(count):
        assert_same_bits(flux[i], single(t, i))
        assert_same_bits(rows[i], single(own[i], i))


def test_transits_with_transit_times_and_integrate(table):
    t = np.concatenate([TIMES, 1.5 + TIMES[::6], 3.0 + TIMES])
    epochs = [EPOCHS, None, EPOCHS + 0.01, None]
    flux = transits(dict(table, transit_times=epochs), t, **INTEGRATE)
    for i in range(4):
        kw = {} if epochs[i] is None else dict(transit_times=epochs[i])
        assert_same_bits(flux[i], row_call(table, i, t, **kw))


def test_transits_integrate_on_a_cluster_is_the_local_bits(table):
    distributed = pytest.importorskip("distributed")
    t = np.linspace(-0.1, 0.1, 41)
    local = transits(table, t, client=False, **INTEGRATE)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2,
                            dashboard_address=None) as client:
        assert_same_bits(transits(table, t, client=client, **INTEGRATE), local)
        with pytest.raises(ValueError, match="column rprs, row 2") as error:
            transits(dict(table, rprs=[0.1, 0.1, -0.1, 0.1]), t, client=client, **INTEGRATE)
        assert error.value.arguments == ("params",)


@pytest.mark.parametrize("kw, words, name", [
    (dict(exp_time=0.02, supersample="integral"), "'integrate'", "supersample"),
    (dict(exp_time=np.nan, supersample="integrate"), "exp_time", "exp_time"),
    (dict(max_err=0.0, **INTEGRATE), "max_err", "max_err"),
])
def test_transits_integrate_refusals_name_the_argument(table, kw, words, name):
    with pytest.raises(ValueError, match=words) as error:
        transits(table, TIMES, **kw)
    assert error.value.argument == name


def test_transits_integrate_refuses_bad_rows_and_times_naming_them(table):
    with pytest.raises(ValueError, match=r"column\(s\) fp, row 1") as error:
        transits(dict(table, fp=[0.0, -1.0, 0.0, 0.0]), TIMES, **INTEGRATE)
    assert error.value.arguments == ("params",)
    with pytest.raises(ValueError, match=r"t must have shape") as error:
        transits(table, np.zeros((3, 5)), **INTEGRATE)
    assert error.value.arguments == ("t",)


def run_cli(monkeypatch, capsys, *args):
    """The command run in this process; the (t, flux) arrays it writes."""
    seen = {}

    def keep(stream, t, d, flux, **kw):
        seen.update(t=t.copy(), flux=flux.copy())

    monkeypatch.setattr(_cli._cli_io, "write_csv", keep)
    assert _cli.main(list(args)) == 0, capsys.readouterr().err
    return seen["t"], seen["flux"]


def test_cli_integrate_writes_the_apis_flux(tmp_path):
    import subprocess
    import sys

    out = tmp_path / "lc.csv"
    done = subprocess.run([sys.executable, "-m", "power2ld", "--exp-time", "0.02",
                           "--supersample", "integrate", "--rprs", "0.12", "--points", "201",
                           "--out", str(out)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = out.read_text().splitlines()
    assert lines[0] == "time,separation,flux"
    t, _, flux = np.loadtxt(io.StringIO("\n".join(lines[1:])), delimiter=",").T
    want = transit(np.linspace(-0.1, 0.1, 201), 0.0, 3.0, 0.12, 8.0, 87.0, 0.7, 0.6,
                   **INTEGRATE)
    np.testing.assert_allclose(flux, want, rtol=0, atol=5e-13)  # the CSV's 12 decimals


@pytest.mark.parametrize("args, kw", [
    ([], {}),
    (["--fp", "1e-3", "--phase-function", "cosine", "--fp-night", "1e-4", "--a-ellip", "1e-5",
      "--a-beam", "2e-6"],
     dict(fp=1e-3, phase_function="cosine", fp_night=1e-4, a_ellip=1e-5, a_beam=2e-6)),
    (["--rstar", "1.2", "--fp", "5e-4"], dict(rstar=1.2, fp=5e-4)),
    (["--transit-times", "TT"], dict(transit_times=EPOCHS)),
    (["--supersample", "INTEGRATE"], {}),  # the word in any case
])
def test_cli_integrate_with_the_effects_is_the_apis_flux(tmp_path, monkeypatch, capsys, args,
                                                          kw):
    (tmp_path / "TT").write_text("".join(f"{float(x)!r}\n" for x in EPOCHS))
    monkeypatch.chdir(tmp_path)
    options = ["--exp-time", "0.02", "--supersample", "integrate"]
    if "--supersample" in args:
        options = ["--exp-time", "0.02"]
    t, flux = run_cli(monkeypatch, capsys, "--start", "-1.6", "--stop", "4.6", "--points",
                      "311", *options, *args)
    assert_same_bits(flux, transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6, **INTEGRATE, **kw))


def test_cli_plot_of_integrated_exposures_compares_the_exact_means(tmp_path, monkeypatch):
    shown = {}
    draw = _cli_plot.draw

    def keep(*args, **kw):
        shown.update(draw(*args, **kw))

    monkeypatch.setattr(_cli_plot, "draw", keep)
    png = tmp_path / "lc.png"
    assert _cli.main(["--exp-time", "0.03", "--supersample", "integrate", "--fp", "1e-3",
                      "--start", "-1.6", "--stop", "1.6", "--points", "801", "--plot",
                      str(png), "--out", str(tmp_path / "lc.csv")]) == 0
    # the residual panel holds the model's error, within max_err: not the exposure's smearing
    assert shown["residual_limit"] == pytest.approx(1.5, rel=1e-12)
    assert shown["eclipse"] is not None
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("args, option", [
    (["--exp-time", "0", "--supersample", "integrate"], "--exp-time"),
    (["--exp-time", "-0.01", "--supersample", "integrate"], "--exp-time"),
    (["--supersample", "integrate"], "--supersample"),
    (["--exp-time", "0.02", "--supersample", "integral"], "--supersample"),
    (["--exp-time", "0.02"], "--exp-time"),
])
def test_cli_integrate_refusals_name_the_option(tmp_path, capsys, args, option):
    out = tmp_path / "lc.csv"
    with pytest.raises(SystemExit) as stop:
        _cli.main([*args, "--out", str(out)])
    err = capsys.readouterr().err
    assert stop.value.code == 2
    assert len(err.strip().splitlines()) == 1 and f"argument {option}" in err, err
    assert not out.exists()
