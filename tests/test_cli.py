"""The command line, run as a user runs it: in a subprocess (and in-process where the inside
of a step matters)."""

import codecs
import io
import os
import signal
import stat
import subprocess
import sys
import threading
import time
from importlib import metadata

import numpy as np
import pytest

from power2ld import _cli, _cli_io, _cli_plot, transit

# The child Python gets Ctrl-C's ordinary handler whatever this run was started with.
_DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler);"


def run(*args, cwd=None, code=None, timeout=120):
    command = ([sys.executable, "-c", code, *args] if code
               else [sys.executable, "-m", "power2ld", *args])
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=cwd)


def read_csv(text):
    lines = text.splitlines()
    assert lines[0] == "time,separation,flux"
    return np.loadtxt(io.StringIO("\n".join(lines[1:])), delimiter=",", ndmin=2)


def one_line(done, option, code=2):
    assert done.returncode == code, done.stderr
    assert len(done.stderr.strip().splitlines()) == 1 and option in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".power2ld-")]


def test_default_system_runs_with_no_options():
    done = run()
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    table = read_csv(done.stdout)
    assert table.shape == (1000, 3)
    t, d, flux = table.T
    np.testing.assert_allclose(flux, transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6), atol=1e-12)
    assert flux.min() < 0.99 and flux[0] == 1.0
    # The format is NumPy's savetxt with %.10f, %.10f, %.12f, byte for byte.
    want = io.StringIO()
    np.savetxt(want, table_from(t), delimiter=",", fmt=["%.10f", "%.10f", "%.12f"])
    assert done.stdout == "time,separation,flux\n" + want.getvalue()


def table_from(t):
    from power2ld import separation

    t = np.linspace(-0.1, 0.1, 1000)
    return np.column_stack([t, separation(t, 0.0, 3.0, 8.0, 87.0),
                            transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)])


def test_options_times_file_and_outputs(tmp_path):
    times = tmp_path / "times.txt"
    times.write_text("# days\n0.0\n0.01\n\n0.02\n")
    out, png = tmp_path / "lc.csv", tmp_path / "lc.png"
    done = run("--times", str(times), "--rprs", "0.12", "--ecc", "0.1", "--w", "30",
               "--exp-time", "0.02", "--supersample", "3", "--threads", "2",
               "--out", str(out), "--plot", str(png))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    t, d, flux = read_csv(out.read_text()).T
    np.testing.assert_array_equal(t, [0.0, 0.01, 0.02])
    want = transit(t, 0.0, 3.0, 0.12, 8.0, 87.0, 0.7, 0.6, 0.1, 30.0, exp_time=0.02, supersample=3)
    np.testing.assert_allclose(flux, want, atol=1e-12)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    import matplotlib.image

    assert matplotlib.image.imread(str(png)).shape[2] in (3, 4)
    assert leftovers(tmp_path) == []
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask  # an ordinary file, not a private one


@pytest.mark.parametrize("args, option", [
    (["--per", "-1"], "--per"),
    (["--ecc", "1.0"], "--ecc"),
    (["--a", "0.5"], "--a"),
    (["--rprs", "nan"], "--rprs"),
    (["--t0", "nan"], "--t0"),
    (["--t0", "inf", "--start", "0"], "--t0"),
    (["--c1", "0.5", "--c2", "-2"], "--c1/--c2"),
    (["--max-err", "0"], "--max-err"),
    (["--exp-time", "0.02", "--supersample", "0"], "--supersample"),
    (["--exp-time", "-1", "--supersample", "3"], "--exp-time"),
    (["--exp-time", "0.02"], "--exp-time"),  # alone it would change nothing
    (["--supersample", "5"], "--supersample"),
    (["--exp-time", "0.02", "--supersample", "1"], "--supersample"),
    (["--exp-time", "0", "--supersample", "5"], "--exp-time"),
    (["--points", "0"], "--points"),
    (["--points", "many"], "--points"),
    (["--points", "2.5"], "--points"),
    (["--points", "1e3", "--times", "x.txt"], "--times"),
    (["--start", "1", "--stop", "0"], "--stop"),
    (["--times", "/nonexistent/times.txt"], "--times"),
    (["--column", "1"], "--column"),
    (["--threads", "x"], "--threads"),
    (["--plot", "lc.jpg"], "--plot"),
    (["--plot", "lc"], "--plot"),
    (["--plot", "/nonexistent/lc.png"], "--plot"),
    (["--unknown"], "--unknown"),
])
def test_bad_options_exit_2_with_one_line_and_write_nothing(tmp_path, args, option):
    out = tmp_path / "lc.csv"
    done = run(*args, "--out", str(out), cwd=tmp_path)
    assert done.stdout == ""
    one_line(done, option)
    assert not out.exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("args, rows", [
    (["--points", "1e3"], 1000),
    (["--points", "2000.0"], 2000),
    (["--start", "-0.05", "--stop", "0.05", "--points", "7"], 7),
])
def test_points_take_a_whole_number_written_as_a_float(args, rows):
    done = run(*args)
    assert done.returncode == 0, done.stderr
    assert read_csv(done.stdout).shape == (rows, 3)


def test_help_and_version():
    done = run("--help")
    assert done.returncode == 0
    assert "pip install '.[plot]'" in done.stdout
    # Each option's help states its default at most once.
    blocks = done.stdout.replace("\n  -", "\n\0-").split("\0")
    assert all(block.count("default") <= 1 for block in blocks)
    version = run("--version")
    assert version.returncode == 0
    assert version.stdout.strip() == f"power2ld {metadata.version('power2ld')}"


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "power2ld")
    done = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "hot Jupiter" in done.stdout and "--exp-time" in done.stdout


# ---------------------------------------------------------------------------------------------
# The CSV's numbers: the vectorised formatting is printf's, character for character.

def _hard_values():
    rng = np.random.default_rng(7)
    return np.concatenate([
        rng.uniform(-1e6, 1e6, 3000),
        2460000.0 + rng.uniform(-1.0, 1.0, 3000),  # BJD: more digits than the double holds
        rng.uniform(0.0, 1.0, 3000),
        (np.arange(-1500, 1500) + 0.5) / 1e10,  # near ties at the 10th decimal
        (np.arange(-1500, 1500) + 0.5) / 1e12,  # ... and at the 12th
        np.nextafter(0.5e-10, [0.0, 1.0]), np.nextafter(0.5e-12, [0.0, 1.0]),
        rng.integers(0, 2**63, 3000, dtype=np.uint64).view(np.float64),  # every exponent
        [0.0, -0.0, -1e-13, 1e-13, 0.99999999999995, -0.99999999999995, 0.9999999999995,
         9.99999999995, 4.5e15, 2.0**52, -(2.0**52) + 0.5, 2.0**52 - 0.5, np.nan, np.inf,
         -np.inf, 1e300, 5e-324, 1.0, 10.0, 9999.99999999995, 12345678.9],
    ])


@pytest.mark.parametrize("decimals", [(10, 10, 12), (10, 12, 10)])
def test_csv_rows_match_printf_formatting(decimals):
    x = _hard_values()
    columns = (x, x[::-1].copy(), np.roll(x, 5))
    got = _cli_io.format_rows(columns, decimals).decode().split("\n")
    want = [",".join(f"%.{p}f" % v for v, p in zip(row, decimals)) for row in zip(*columns)]
    assert got[-1] == "" and got[:-1] == want


def test_csv_in_blocks_and_threads_is_the_same_bytes(monkeypatch):
    monkeypatch.setattr(_cli_io, "_ROWS", 1000)
    t = np.linspace(-0.2, 0.2, 10_500)
    d, flux = np.abs(t) * 9.0, 1.0 - np.exp(-t * t)
    outs = []
    for workers in (1, 3):
        stream = io.BytesIO()
        _cli_io.write_csv(stream, t, d, flux, workers=workers)
        outs.append(stream.getvalue())
    want = io.StringIO()
    np.savetxt(want, np.column_stack([t, d, flux]), delimiter=",", fmt=["%.10f", "%.10f", "%.12f"])
    assert outs[0] == outs[1] == b"time,separation,flux\n" + want.getvalue().encode()


# ---------------------------------------------------------------------------------------------
# --times: the common layouts, by both readers (pandas where it is installed, else NumPy's).

@pytest.fixture(params=["pandas", "numpy"])
def reader(request, monkeypatch):
    if request.param == "numpy":
        monkeypatch.setattr(_cli_io, "_parser", lambda: None)
    else:
        pytest.importorskip("pandas")
    return request.param


LAYOUTS = [
    ("0.0\n0.01\n0.02\n", None),
    ("0.0\n0.01\n0.02", None),  # no newline at the end
    ("\ufeff0.0\n0.01\n0.02\n", None),  # a UTF-8 BOM
    ("# times in days\n\n0.0\n  0.01  # mid\n0.02\n\n", None),
    ("0.0\r\n0.01\r\n0.02\r\n", None),  # Windows line ends
    ("time,flux\n0.0,1.0\n0.01,0.99\n0.02,0.98\n", None),
    ("flux, BJD_TDB (d)\n1.0, 0.0\n0.99, 0.01\n0.98, 0.02\n", None),  # a named time column
    ('"t","flux"\n"0.0","1"\n"0.01","1"\n"0.02","1"\n', None),  # quoted
    ("0.0 1.0 5\n0.01\t0.99 5\n0.02   0.98 5\n", None),  # whitespace: the first column
    ("flux err time\n1 0.1 0.0\n1 0.1 0.01\n1 0.1 0.02\n", None),
    ("1.0,0.0\n1.0,0.01\n1.0,0.02\n", "1"),
    ("flux,mytime\n1.0,0.0\n1.0,0.01\n1.0,0.02\n", "MyTime"),
    ("# a\n# b\nx y\n5 0.0\n5 1e-2\n5 2E-2\n", "y"),
]


@pytest.mark.parametrize("text, column", LAYOUTS)
def test_times_file_layouts(tmp_path, reader, text, column):
    path = tmp_path / "times.txt"
    path.write_bytes(text.encode("utf-8"))
    np.testing.assert_array_equal(_cli_io.read_times(str(path), column), [0.0, 0.01, 0.02])


def test_times_file_in_many_blocks_keeps_every_time_and_line_number(tmp_path, reader, monkeypatch):
    monkeypatch.setattr(_cli_io, "_BLOCK", 64)
    t = np.linspace(2460000.0, 2460001.0, 997)
    lines = ["# comment"] * 30 + ["time,flux"] + [f"{v!r},1.0" for v in t.tolist()]
    path = tmp_path / "times.csv"
    path.write_text("\n".join(lines) + "\n")
    np.testing.assert_array_equal(_cli_io.read_times(str(path)), t)
    lines[30 + 1 + 800] = "noon,1.0"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(_cli_io.InputError, match=r"line 832 of .* not a number: 'noon'"):
        _cli_io.read_times(str(path))


@pytest.mark.parametrize("content, column, option, words", [
    (b"0.0\nnoon\n", [], "--times", "line 2"),
    (b"time\n0.0\n0.1\nnan\n", [], "--times", "line 4"),
    (b"0.0\n1e999\n", [], "--times", "line 2"),
    (b"0.0,1\n0.1\n", ["--column", "1"], "--times", "line 2"),  # no such column there
    (b"# nothing\n\n", [], "--times", "holds no times"),
    (b"", [], "--times", "holds no times"),
    (b"\x00\x01\x02\xff\xfe\x00binary\n", [], "--times", "not UTF-8"),
    (b"0.0\n0.1\n\xe9t\xe9\n", [], "--times", "line 3"),  # Latin-1
    (codecs.BOM_UTF16_LE + "0.0\n0.1\n".encode("utf-16-le"), [], "--times", "UTF-16"),
    (b"flux,err\n1,0.1\n", [], "--column", "flux, err"),  # which column?
    (b"0.0 1\n0.1 1\n", ["--column", "x"], "--column", "no header"),
    (b"time,flux\n0.0,1\n", ["--column", "bjd"], "--column", "no column 'bjd'"),
    (b"0.0 1\n0.1 1\n", ["--column", "5"], "--column", "2 whitespace-separated columns"),
])
def test_bad_times_files_exit_2_with_one_line(tmp_path, content, column, option, words):
    path = tmp_path / "times.txt"
    path.write_bytes(content)
    done = run("--times", str(path), *column)
    one_line(done, option)
    assert words in done.stderr and done.stdout == ""


# ---------------------------------------------------------------------------------------------
# --out and --plot: where they write.

def write_out(target, *args):
    return run("--points", "50", *args, "--out", str(target))


def csv_bytes():
    return run("--points", "50").stdout.encode()


def test_existing_file_keeps_its_mode_and_its_hard_links(tmp_path):
    out = tmp_path / "lc.csv"
    out.write_text("old\n")
    os.chmod(out, 0o640)
    twin = tmp_path / "twin.csv"
    os.link(out, twin)
    assert write_out(out).returncode == 0
    assert out.read_bytes() == twin.read_bytes() == csv_bytes()
    assert os.path.samefile(out, twin)  # rewritten in place: the links still share it
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    single = tmp_path / "single.csv"
    single.write_text("old\n")
    os.chmod(single, 0o600)
    assert write_out(single).returncode == 0
    assert single.read_bytes() == csv_bytes() and stat.S_IMODE(single.stat().st_mode) == 0o600
    assert leftovers(tmp_path) == []


def test_symbolic_links_are_written_through(tmp_path):
    real = tmp_path / "data" / "lc.csv"
    real.parent.mkdir()
    real.write_text("old\n")
    os.chmod(real, 0o600)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    chain = tmp_path / "chain.csv"
    chain.symlink_to("link.csv")  # relative, through another link
    for name in (link, chain):
        real.write_text("old\n")
        assert write_out(name).returncode == 0
        assert name.is_symlink() and real.read_bytes() == csv_bytes()
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    dangling = tmp_path / "dangling.csv"
    dangling.symlink_to(tmp_path / "data" / "new.csv")
    assert write_out(dangling).returncode == 0
    assert dangling.is_symlink() and (tmp_path / "data" / "new.csv").read_bytes() == csv_bytes()
    assert leftovers(tmp_path) == [] and leftovers(real.parent) == []


def test_a_fifo_is_written_directly(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    link = tmp_path / "to-pipe"
    link.symlink_to(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    done = write_out(link)
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert got == [csv_bytes()]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and link.is_symlink()
    assert leftovers(tmp_path) == []


def _device(tmp_path, name, minor):
    """A character device node in tmp_path (the kernel's null or full device)."""
    path = tmp_path / name
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, minor))
        with open(path, "wb"):
            pass
    except OSError as e:  # not root, or a file system mounted without devices
        pytest.skip(f"no device nodes here: {e.strerror}")
    return path


def test_a_character_device_is_written_directly(tmp_path):
    null = _device(tmp_path, "null", 3)
    done = write_out(null)
    assert done.returncode == 0 and done.stderr == ""
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    full = _device(tmp_path, "full", 7)  # every write fails: no space left
    done = write_out(full)
    one_line(done, f"cannot write {full}: No space left on device", code=1)
    assert stat.S_ISCHR(os.lstat(full).st_mode) and leftovers(tmp_path) == []


def test_messages_name_the_users_path(tmp_path):
    folder = tmp_path / "adir"
    folder.mkdir()
    done = run("--out", "adir", cwd=tmp_path)
    one_line(done, "argument --out: cannot write adir: Is a directory")
    done = run("--out", "nowhere/lc.csv", cwd=tmp_path)
    one_line(done, "cannot write nowhere/lc.csv: No such file or directory")
    (tmp_path / "loop1").symlink_to("loop2")
    (tmp_path / "loop2").symlink_to("loop1")
    done = run("--out", "loop1", cwd=tmp_path)
    one_line(done, "cannot write loop1: Too many levels of symbolic links")
    assert leftovers(tmp_path) == [] and leftovers(folder) == []


def test_out_and_plot_may_not_be_one_file(tmp_path):
    out = tmp_path / "lc.png"
    out.write_text("old\n")
    (tmp_path / "alias.png").symlink_to(out)
    for plot in (out, tmp_path / "alias.png"):
        done = run("--out", str(out), "--plot", str(plot))
        one_line(done, "--plot")
        assert out.read_text() == "old\n" and leftovers(tmp_path) == []


def test_failed_computation_leaves_an_existing_output_as_it_was(tmp_path):
    out = tmp_path / "lc.csv"
    out.write_text("old\n")
    assert run("--per", "0", "--out", str(out)).returncode == 2
    assert out.read_text() == "old\n" and leftovers(tmp_path) == []


def test_plot_without_matplotlib_exits_2_before_computing(tmp_path):
    out = tmp_path / "lc.csv"
    code = ("import sys; sys.modules['matplotlib'] = None; sys.argv[0] = 'power2ld';"
            "from power2ld._cli import main; sys.exit(main(sys.argv[1:]))")
    done = run("--plot", str(tmp_path / "x.png"), "--out", str(out), code=code)
    one_line(done, "pip install")
    assert not out.exists()


# ---------------------------------------------------------------------------------------------
# Ends: a closed pipe, Ctrl-C.

def test_a_closed_pipe_is_a_normal_end():
    child = subprocess.Popen([sys.executable, "-m", "power2ld", "--points", "2e6"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.readline() == b"time,separation,flux\n"
    child.stdout.close()  # as `| head -1` does
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0 and err == b""


def test_ctrl_c_prints_one_line_exits_130_and_cleans_up(tmp_path):
    fifo = tmp_path / "times"  # never written: the run waits in reading it
    os.mkfifo(fifo)
    out = tmp_path / "lc.csv"
    code = (_DEFAULT_SIGINT + "import sys; sys.argv[0] = 'power2ld';"
            "from power2ld._cli import main; sys.exit(main(sys.argv[1:]))")
    child = subprocess.Popen([sys.executable, "-c", code, "--times", str(fifo), "--out", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not leftovers(tmp_path) and time.monotonic() < deadline:  # the output is prepared
        time.sleep(0.02)
    assert leftovers(tmp_path)
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 130
    assert err.decode().strip() == "power2ld: interrupted"
    assert leftovers(tmp_path) == [] and not out.exists()


# ---------------------------------------------------------------------------------------------
# The progress bar, over reading, computing and writing.

class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("source", ["points", "file"])
def test_progress_bar_only_on_a_terminal(tmp_path, monkeypatch, capsys, source):
    monkeypatch.setattr(_cli, "_BAR_FROM", 1000)
    monkeypatch.setattr(_cli, "_BAR_FROM_BYTES", 1000)
    monkeypatch.setattr(_cli, "_CHUNK", 400)  # five pieces, the last joined to the one before
    monkeypatch.setattr(_cli_io, "_ROWS", 300)
    monkeypatch.setattr(_cli_io, "_BLOCK", 2000)
    if source == "file":
        path = tmp_path / "times.txt"
        path.write_text("\n".join(map(repr, np.linspace(-0.1, 0.1, 2100).tolist())) + "\n")
        args = ["--times", str(path)]
    else:
        args = ["--points", "2100"]
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert _cli.main(args) == 0
    bar = terminal.getvalue()
    assert "100%" in bar and "writing" in bar and ("reading" in bar) == (source == "file")
    with_bar = capsys.readouterr().out
    plain = io.StringIO()  # not a terminal: silent
    monkeypatch.setattr(sys, "stderr", plain)
    assert _cli.main(args) == 0
    assert plain.getvalue() == ""
    assert capsys.readouterr().out == with_bar  # pieces change no number


# ---------------------------------------------------------------------------------------------
# The plot.

@pytest.mark.parametrize("name, magic", [
    ("lc.png", b"\x89PNG"), ("lc.PDF", b"%PDF"), ("lc.svg", b"<?xml"),
])
def test_plot_format_follows_the_suffix(tmp_path, name, magic):
    done = run("--points", "200", "--plot", str(tmp_path / name))
    assert done.returncode == 0, done.stderr
    data = (tmp_path / name).read_bytes()
    assert data.startswith(magic) and (b"<svg" in data[:2000]) == name.endswith(".svg")


def test_plot_says_what_it_shows():
    system = dict(_cli.DEFAULTS, ecc=0.2, w=250.0)
    title = _cli_plot.title(system, 0.02, 5)
    assert "ecc = 0.2" in title and "ω = 250°" in title
    assert "exposure 28.8 min, 5 sub-exposures" in title
    assert "instantaneous" in _cli_plot.title(_cli.DEFAULTS, 0.0, 1)
    per = system["per"]
    t = np.concatenate([np.linspace(-0.1, 0.1, 300) + k * per for k in range(3)])
    flux = transit(t, 0.0, per, 0.1, 8.0, 87.0, 0.7, 0.6, 0.2, 250.0)
    shown = _cli_plot.draw(io.BytesIO(), "png", t, flux, system, 0.0, 1, 1e-6)
    assert shown["transits"] == 3 and "folded" in shown["xlabel"]
    one = _cli_plot.draw(io.BytesIO(), "png", t[:300], flux[:300], system, 0.0, 1, 1e-6)
    assert "folded" not in one["xlabel"]


@pytest.mark.parametrize("residual, bound, least", [
    (np.array([0.1, -0.2]), 1.0, 1.5),  # within the band: the band with room
    (np.array([0.1, -7.0, 3.0]), 1.0, 7.0),  # beyond it: every residual shown
    (np.array([np.nan, 2.0]), 1.0, 2.0),
])
def test_residual_panel_holds_the_band_and_every_residual(residual, bound, least):
    limit = _cli_plot.residual_limit(residual, bound)
    assert limit >= least and limit >= 1.5 * bound
    assert limit <= max(1.5 * bound, 1.1 * np.nanmax(np.abs(residual))) + 1e-12


def test_plot_path_is_checked_before_reading_or_computing(tmp_path):
    # The times come from a FIFO nobody writes: a run that read them first would hang.
    fifo = tmp_path / "times"
    os.mkfifo(fifo)
    out = tmp_path / "lc.csv"
    done = run("--times", str(fifo), "--out", str(out),
               "--plot", str(tmp_path / "missing" / "lc.png"), timeout=60)
    one_line(done, "argument --plot: cannot write")
    assert not out.exists() and leftovers(tmp_path) == [] and done.stdout == ""


# ---------------------------------------------------------------------------------------------
# The planet's light and the light-travel time.

def computed(monkeypatch, capsys, *args):
    """Run the command in this process; the (t, flux) arrays it would write."""
    seen = {}

    def keep(stream, t, d, flux, **kw):
        seen.update(t=t.copy(), flux=flux.copy())

    monkeypatch.setattr(_cli._cli_io, "write_csv", keep)
    assert _cli.main(list(args)) == 0, capsys.readouterr().err
    return seen["t"], seen["flux"]


ORBIT = (0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6)


@pytest.mark.parametrize("args, kw", [
    (["--fp", "1e-3"], dict(fp=1e-3)),
    (["--fp", "2e-3", "--phase-function", "cosine", "--fp-night", "3e-4",
      "--hotspot-offset", "15"],
     dict(fp=2e-3, phase_function="cosine", fp_night=3e-4, hotspot_offset=15.0)),
    (["--a-ellip", "4e-5", "--a-beam", "3e-6", "--ecc", "0.2", "--w", "40"],
     dict(a_ellip=4e-5, a_beam=3e-6, ecc=0.2, w=40.0)),
    (["--rstar", "1.3", "--fp", "5e-4", "--exp-time", "0.02", "--supersample", "5"],
     dict(rstar=1.3, fp=5e-4, exp_time=0.02, supersample=5)),
])
def test_planet_light_options_reach_the_model(monkeypatch, capsys, args, kw):
    # over a whole orbit, so that the eclipse and the phase curve are in it
    t, flux = computed(monkeypatch, capsys, "--start", "-1.6", "--stop", "1.6", "--points",
                       "801", *args)
    ecc, w = kw.pop("ecc", 0.0), kw.pop("w", 90.0)
    want = transit(t, *ORBIT, ecc, w, **kw)
    np.testing.assert_array_equal(flux, want)
    dark = transit(t, *ORBIT, ecc, w, exp_time=kw.get("exp_time", 0.0),
                   supersample=kw.get("supersample", 1))
    assert np.abs(flux - dark).max() > 1e-6  # the options changed the light curve


def test_planet_light_options_at_zero_keep_the_transit_bits(monkeypatch, capsys):
    _, plain = computed(monkeypatch, capsys)
    _, zeros = computed(monkeypatch, capsys, "--fp", "0", "--a-ellip", "0", "--a-beam", "0",
                        "--phase-function", "lambert")
    assert plain.tobytes() == zeros.tobytes()


@pytest.mark.parametrize("args, option", [
    (["--fp", "-1e-3"], "--fp"),
    (["--fp", "nan"], "--fp"),
    (["--fp", "x"], "--fp"),
    (["--fp-night", "1e-4"], "--fp-night"),  # belongs to the cosine form
    (["--hotspot-offset", "10", "--fp", "1e-3"], "--hotspot-offset"),
    (["--phase-function", "cosine", "--fp-night", "-1"], "--fp-night"),
    (["--phase-function", "sine"], "--phase-function"),
    (["--a-ellip", "inf"], "--a-ellip"),
    (["--a-beam", "nan"], "--a-beam"),
    (["--rstar", "0"], "--rstar"),
    (["--rstar", "-1"], "--rstar"),
    # the planet's light with transit times on an orbit whose transit and eclipse would meet
    (["--fp", "1e-3", "--a", "1.2", "--rprs", "0.3", "--transit-times", "TT"],
     "--transit-times"),
])
def test_bad_planet_light_options_exit_2_with_one_line(tmp_path, monkeypatch, capsys, args,
                                                        option):
    (tmp_path / "TT").write_text("0.0\n3.0\n")
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "lc.csv"
    with pytest.raises(SystemExit) as stop:
        _cli.main([*args, "--out", str(out)])
    err = capsys.readouterr().err
    assert stop.value.code == 2
    assert len(err.strip().splitlines()) == 1 and f"argument {option}" in err, err
    assert not out.exists() and leftovers(tmp_path) == []


def test_plot_shows_the_eclipse_when_the_times_cover_it(tmp_path, monkeypatch):
    shown = {}
    draw = _cli_plot.draw

    def keep(*args, **kw):
        shown.update(draw(*args, **kw))

    monkeypatch.setattr(_cli_plot, "draw", keep)
    png = tmp_path / "lc.png"
    assert _cli.main(["--fp", "1e-3", "--rstar", "1", "--start", "-1.6", "--stop", "1.6",
                      "--points", "4001", "--plot", str(png),
                      "--out", str(tmp_path / "lc.csv")]) == 0
    assert png.read_bytes()[:4] == b"\x89PNG"
    # the planet's light is not in the residual panel: it stays at the band
    assert shown["residual_limit"] == pytest.approx(1.5)
    eclipse = shown["eclipse"]
    assert eclipse["points"] > 50
    # a total eclipse: from the Lambert sphere near full phase down to the star alone
    assert 0.97e3 < eclipse["depth_ppm"] <= 1e3
    title = _cli_plot.light_title(dict(fp=1e-3, rstar=1.0))
    assert "fp = 1000 ppm, lambert" in title and "R* = 1" in title
    # no eclipse panel for a dark planet, or for times around the transit only
    t = np.linspace(-1.6, 1.6, 4001)
    system = dict(_cli.DEFAULTS)
    assert _cli_plot.eclipse_window(t, system, {}) is None
    assert _cli_plot.eclipse_window(t[np.abs(t) < 0.2], system, dict(fp=1e-3)) is None
    near, hours = _cli_plot.eclipse_window(t, system, dict(fp=1e-3))
    assert abs(hours[near]).max() < 4.0 and near.sum() == eclipse["points"]
