"""What a user checks first about an installed copy: its version, its metadata, its licence."""

import os
import re
import subprocess
import sys
from importlib import metadata

import pytest

import power2ld

DIST = metadata.distribution("power2ld")


def test_version_is_the_installed_distributions():
    assert power2ld.__version__ == DIST.version
    # a release number pip can order (PEP 440's public form)
    assert re.fullmatch(r"\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?", power2ld.__version__)


def test_version_without_metadata_is_marked_unknown(monkeypatch):
    def missing(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", missing)
    assert power2ld._installed_version() == "0+unknown"


@pytest.mark.parametrize("command", [
    [os.path.join(os.path.dirname(sys.executable), "power2ld")],
    [sys.executable, "-m", "power2ld"],
])
def test_command_line_version(command):
    done = subprocess.run(command + ["--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"power2ld {power2ld.__version__}\n"


def test_summary_urls_and_licence():
    meta = DIST.metadata
    assert "limb-darkened transit light curves" in meta["Summary"]
    urls = dict(entry.split(", ", 1) for entry in meta.get_all("Project-URL"))
    assert {"Homepage", "Documentation", "Source", "Issues", "Changelog"} <= urls.keys()
    assert all(url.startswith("https://") for url in urls.values())
    assert meta["License-Expression"] == "MIT"
    # the licence's text travels with the installed files
    licence = [f for f in DIST.files if f.name == "LICENSE"]
    assert licence and "MIT License" in licence[0].read_text()
    assert "power2ld developers" in licence[0].read_text()


def test_classifiers_name_every_python_the_package_admits():
    meta = DIST.metadata
    classifiers = meta.get_all("Classifier")
    versions = sorted(tuple(map(int, c.rsplit(" ", 1)[1].split("."))) for c in classifiers
                      if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c))
    assert meta["Requires-Python"] == ">=%d.%d" % versions[0]
    assert versions == [(3, minor) for minor in range(versions[0][1], versions[-1][1] + 1)]
    assert sys.version_info[:2] in versions  # the interpreter this suite runs on is one of them
    assert "Topic :: Scientific/Engineering :: Astronomy" in classifiers

