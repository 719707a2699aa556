"""The command line, run as a user runs it: in a subprocess."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest

from power2ld import _cli, transit


def run(*args, cwd=None, code=None):
    command = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "power2ld", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=cwd)


def read_csv(text):
    lines = text.splitlines()
    assert lines[0] == "time,separation,flux"
    return np.loadtxt(io.StringIO("\n".join(lines[1:])), delimiter=",", ndmin=2)


def test_default_system_runs_with_no_options():
    done = run()
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    table = read_csv(done.stdout)
    assert table.shape == (1000, 3)
    t, d, flux = table.T
    np.testing.assert_allclose(flux, transit(t, 0.0, 3.0, 0.1, 8.0, 87.0, 0.7, 0.6), atol=1e-12)
    assert flux.min() < 0.99 and flux[0] == 1.0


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
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask  # an ordinary file, not a private one


@pytest.mark.parametrize("args, option", [
    (["--per", "-1"], "--per"),
    (["--ecc", "1.0"], "--ecc"),
    (["--a", "0.5"], "--a"),
    (["--rprs", "nan"], "--rprs"),
    (["--c1", "0.5", "--c2", "-2"], "--c1/--c2"),
    (["--max-err", "0"], "--max-err"),
    (["--supersample", "0"], "--supersample"),
    (["--points", "0"], "--points"),
    (["--points", "many"], "--points"),
    (["--start", "1", "--stop", "0"], "--stop"),
    (["--times", "/nonexistent/times.txt"], "--times"),
    (["--threads", "x"], "--threads"),
    (["--unknown"], "--unknown"),
])
def test_bad_options_exit_2_with_one_line_and_write_nothing(tmp_path, args, option):
    out = tmp_path / "lc.csv"
    done = run(*args, "--out", str(out))
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.strip().splitlines()) == 1 and option in done.stderr
    assert not out.exists()


def test_a_bad_times_file_names_the_line(tmp_path):
    times = tmp_path / "times.txt"
    times.write_text("0.0\nnoon\n")
    done = run("--times", str(times))
    assert done.returncode == 2 and "line 2" in done.stderr and done.stdout == ""


def test_plot_without_matplotlib_exits_2_before_computing(tmp_path):
    out = tmp_path / "lc.csv"
    code = ("import sys; sys.modules['matplotlib'] = None; sys.argv[0] = 'power2ld';"
            "from power2ld._cli import main; sys.exit(main(sys.argv[1:]))")
    done = run("--plot", str(tmp_path / "x.png"), "--out", str(out), code=code)
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and "pip install" in done.stderr
    assert not out.exists()


def test_failed_write_leaves_an_existing_output_as_it_was(tmp_path):
    out = tmp_path / "lc.csv"
    out.write_text("old\n")
    assert run("--per", "0", "--out", str(out)).returncode == 2
    assert out.read_text() == "old\n"


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_only_on_a_terminal(monkeypatch, capsys):
    monkeypatch.setattr(_cli, "_BAR_FROM", 1000)
    monkeypatch.setattr(_cli, "_CHUNK", 400)
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert _cli.main(["--points", "2000"]) == 0
    assert "2.00k/2.00k" in terminal.getvalue()
    with_bar = capsys.readouterr().out
    plain = io.StringIO()  # not a terminal: silent
    monkeypatch.setattr(sys, "stderr", plain)
    assert _cli.main(["--points", "2000"]) == 0
    assert plain.getvalue() == ""
    assert capsys.readouterr().out == with_bar  # chunking changes no number


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "power2ld")
    done = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "hot Jupiter" in done.stdout and "--exp-time" in done.stdout
