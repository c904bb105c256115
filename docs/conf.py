"""Sphinx configuration: the API reference, the guides and the gallery of the demos."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The development build (build/python) when there is one, else the installed package.
if os.path.isdir(os.path.join(ROOT, "build", "python", "yx")):
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.join(ROOT, "examples"))  # the gallery runs the demos' modules
sys.path.insert(0, os.path.join(HERE, "_ext"))

import yx  # noqa: E402
import yx.dask  # noqa: E402

project = "yx"
release = version = yx.__version__
copyright = "the yx developers"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "public_pages",
]

templates_path = ["_templates"]
exclude_patterns = ["_build", "gallery/GALLERY_HEADER.rst"]
html_theme = "pydata_sphinx_theme"
html_title = f"yx {release}"
html_theme_options = {"navigation_with_keys": False}

# One page per public name, from the modules' __all__ (_templates/autosummary/module.rst):
# a name added there gets its page without an edit here. public_pages checks that it did.
autosummary_generate = True
autosummary_imported_members = True
autosummary_ignore_module_all = False
public_modules = {"yx": yx.__all__, "yx.dask": yx.dask.__all__}

numpydoc_show_class_members = False
# Every check but the stylistic ones (extended summary, examples, see-also, capitalized
# descriptions, infinitive one-line summaries, a type on each parameter and return line).
numpydoc_validation_checks = {
    "all",
    "ES01",
    "EX01",
    "SA01",
    "SA03",
    "SA04",
    "PR04",
    "PR08",
    "PR09",
    "RT02",
    "RT03",
    "SS02",
    "SS05",
    "SS06",
}
# Docstrings written as prose rather than numpydoc sections, and the exceptions (whose
# constructor arguments are their documented attributes): rendered, not validated.
numpydoc_validation_exclude = {
    r"^yx\.(host_memory|module_search_path|find_module)$",
    r"^yx\.dask\.(proxima|rollmid)$",
    r"^yx\.Host\w*Error$",
}

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    # Run only the demos that need no download and take seconds; the others are shown.
    "filename_pattern": r"/plot_",
    "image_scrapers": ("matplotlib", "demo_pictures.scrape_pngs"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 1e9,
}
