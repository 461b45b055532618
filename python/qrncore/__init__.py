"""Device control for millimetre-wave radio instruments."""

from ._native import __version__

# The delivered library is compiled.
fromLib = True

__all__ = ["__version__", "fromLib"]
