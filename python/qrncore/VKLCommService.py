"""Communication service, device discovery and connections."""

from ._native import DevConnection
from ._native import _webConn

__all__ = ["DevConnection"]
