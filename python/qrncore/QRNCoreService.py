"""The service facade."""

import traceback

try:
    from . import __version__
    from .VKLCommService import VKLCommService, VKLWebCommService
    from .vkldev.device import VKLDevType, getDevClassInfo
    from .VKLLogging import VKLLogging
    from .VKLPublic import DevInterface, RetCode, ScanFilter
    from .VKLUtils import RetType, ScanMode, _Utils
except ModuleNotFoundError as e:
    # A missing module fails this import only; the host process goes on.
    print("[QRNCoreService] lib exist but some packages loading failed, please check "
          "that the packages listed in requirements.txt are installed "
          "(pip install -r requirements.txt)")
    traceback.print_exc()
    raise ImportError(f"qrncore.QRNCoreService cannot load: {e}", name=e.name) from e

from ._native import QRNCoreService
from ._signatures import sign_methods as _sign_methods

_sign_methods(QRNCoreService, {"RetType": RetType, "DevInterface": DevInterface,
                               "ScanFilter": ScanFilter, "ScanMode": ScanMode})

__all__ = ["QRNCoreService"]
