"""Communication service, device discovery and connections."""

from ._native import DevConnection, _ComPortConn, _SPIRet, _SPITracSeq, _TCPConn, _USBConn, _webConn

__all__ = ["DevConnection"]
