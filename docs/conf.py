"""Sphinx configuration: the API reference from the package's numpydoc
docstrings, the user guide, and a gallery of examples run at build time."""

import os
import sys

import kelvane

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)  # gallery_order

project = "kelvane"
author = "the kelvane developers"
copyright = "the kelvane developers"
release = kelvane.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build"]
root_doc = "index"
language = "en"
today_fmt = "%Y-%m-%d"

# Facts that several pages state, kept in one place.
MIN_GLIBC = "2.35"
rst_prolog = f"""
.. |min_glibc| replace:: {MIN_GLIBC}
"""

# The API reference: numpydoc renders the sections, autodoc lists members.
autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = True

html_theme = "pydata_sphinx_theme"
html_title = f"kelvane {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars = {"**": ["sidebar-nav-bs"]}
html_show_sourcelink = False

# The gallery: every examples/gallery/plot_*.py runs at build time, its
# figures and output shown beside the code, in gallery_order's order.
sphinx_gallery_conf = {
    "examples_dirs": os.path.join(ROOT, "examples", "gallery"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "gallery_order.GalleryOrder",
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "show_memory": False,
    "abort_on_example_error": True,
    "write_computation_times": False,
    "plot_gallery": "True",
}
