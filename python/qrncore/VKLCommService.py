"""Communication service, device discovery and connections."""

from ._native import DevConnection

__all__ = ["DevConnection"]
