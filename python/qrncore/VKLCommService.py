"""Communication service, device discovery and connections."""

import os

from ._native import DevConnection, _ComPortConn, _SPIRet, _SPITracSeq, _TCPConn, _USBConn, _webConn
from ._native import DevScanner, VKLCommService, VKLWebCommService, _ComPortScanner, _LANScanner, _OWC_STAT, _USBScanner
from .VKLPublic import DevInterface, RetCode
from .VKLUtils import RetType, ScanMode
from .VKLUtils import _RspType as RspType

__file = os.path.abspath(__file__)
# The directory that holds the package directory.
root = os.path.dirname(os.path.dirname(__file))

__all__ = ["DevConnection", "DevScanner", "VKLCommService"]
