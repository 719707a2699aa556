"""Sphinx configuration of power2ld's documentation site.

Build it with ``.ci/docs`` (which also checks it), or alone with
``python -m sphinx -W --keep-going docs docs/_build/html``. The API reference comes from the
doc strings of the installed package; the example pages run their code when the site is built.
"""

import power2ld

project = "power2ld"
author = "the power2ld developers"
copyright = "the power2ld developers"
release = power2ld.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_nb",
]

source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
exclude_patterns = ["_build", "requirements.txt", "**.ipynb_checkpoints"]
root_doc = "index"

# Every cross-reference must resolve: a broken internal link fails the build.
nitpicky = True
# separation's doc string names the NumPy orbit it is tested against, which is private.
nitpick_ignore = [("py:func", "sky_position")]

autosummary_generate = True
# The types are in the doc strings' Parameters; the annotations (overloads of NumPy typing
# aliases) would only repeat them less readably.
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

# The doctests of the pages and of the doc strings run with these names in scope, as the
# README's do (tests/test_readme.py).
doctest_global_setup = "import numpy as np\nimport power2ld"

myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
# Every example page runs when the site is built; an error in one fails the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 300
nb_merge_streams = True

html_theme = "furo"
html_title = f"power2ld {release}"
html_static_path = []
