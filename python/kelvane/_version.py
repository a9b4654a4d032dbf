"""kelvane's version (read by the build, pyproject.toml, as well)."""

__version__ = "0.2.0"
