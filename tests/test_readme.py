"""The examples of the README and of the documentation site's pages run and print what they
show, as `python -m doctest README.md` and Sphinx's doctest builder run them."""

import doctest
import importlib
import pathlib
import pkgutil
import re

import numpy as np
import pytest

import power2ld

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

# A MyST page's doctests: the bodies of its ```{doctest} fences.
FENCE = re.compile(r"^```\{doctest\}[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)
# The README and CI script live in the source tree; a wheel's run has a copy of the tests alone.
in_the_tree = pytest.mark.skipif(not (ROOT / "README.md").exists(),
                                 reason="no source tree beside the tests")


def run(test):
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test)
    return runner.summarize(verbose=False)


@in_the_tree
def test_readme_examples_run_as_python_m_doctest_runs_them():
    # no names given: the README's example imports what it uses
    failed, attempted = doctest.testfile(str(ROOT / "README.md"), module_relative=False,
                                         globs={}, optionflags=FLAGS, report=False)
    assert attempted > 0, "the README lost its example"
    assert failed == 0


@in_the_tree
def test_readme_keeps_the_test_command_that_ci_runs():
    command = next(line for line in (ROOT / ".ci" / "run").read_text().splitlines()
                   if ".venv/bin/python -m pytest" in line)
    assert "    " + command + "\n" in (ROOT / "README.md").read_text()


def pages_with_doctests():
    return sorted(str(page.relative_to(DOCS)) for page in DOCS.rglob("*.md")
                  if "_build" not in page.parts and FENCE.search(page.read_text()))


@pytest.mark.parametrize("page", pages_with_doctests())
def test_docs_page_doctests(page):
    text = (DOCS / page).read_text()
    if "import jax" in text:  # the JAX page needs the extra (absent from the sanitizer's run)
        pytest.importorskip("jax")
    # one namespace a page, its blocks in order, with the names docs/conf.py gives them
    body = "\n".join(FENCE.findall(text))
    test = doctest.DocTestParser().get_doctest(body, {"np": np, "power2ld": power2ld}, page,
                                               page, 0)
    failed, attempted = run(test)
    assert attempted > 0 and failed == 0


def test_fence_reading_catches_a_wrong_output():
    # the page reader above must see an example's output, or every page would pass
    body = "\n".join(FENCE.findall("```{doctest}\n>>> 1 + 1\n3\n```\n"))
    test = doctest.DocTestParser().get_doctest(body, {}, "wrong", "wrong", 0)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=lambda text: None)
    assert runner.summarize(verbose=False) == (1, 1)


def package_modules():
    """Every module of the package but __main__ (which runs the command line)."""
    return ["power2ld"] + sorted(f"power2ld.{m.name}" for m in pkgutil.iter_modules(
        power2ld.__path__) if m.name != "__main__")


# The public modules whose doc strings must show examples: power2ld.jax and the modules
# behind power2ld's functions (power2ld's own doc string only lists them).
WITH_EXAMPLES = {"power2ld.jax"} | {getattr(power2ld, name).__module__
                                    for name in power2ld.__all__}


@pytest.mark.parametrize("module", package_modules())
def test_doc_string_examples(module):
    # the API reference shows the public ones. The sanitizer's and the oldest NumPy's
    # environments have no JAX: the modules that import it need the extra.
    if module == "power2ld.jax" or module.endswith("_jax"):
        pytest.importorskip("jax")
    imported = importlib.import_module(module)
    failed, attempted = doctest.testmod(imported, optionflags=FLAGS, report=False)
    assert failed == 0
    assert attempted > 0 or module not in WITH_EXAMPLES
