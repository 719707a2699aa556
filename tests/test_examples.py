"""The examples run and do what they say."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    module_spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("jacobian", [False, True])
def test_fit_recovers_the_injected_transit(jacobian):
    fit = load("fit")
    values, errors, calls, per_call, points = fit.fit(seed=2026, jacobian=jacobian)
    for name in fit.NAMES:
        assert abs(values[name] - fit.INJECTED[name]) <= 4 * errors[name], name
    # the well-measured parameters, absolutely
    assert abs(values["rprs"] - 0.1) < 0.002 and abs(values["t0"] - 0.0004) < 3e-4
    assert 0 < calls < 1000 and points > 800


def test_transit_example_prints_a_light_curve():
    done = subprocess.run([sys.executable, str(EXAMPLES / "transit.py")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "power-2 law" in done.stdout and len(done.stdout.splitlines()) > 20
