"""Device base class, device types and the device-class registry."""

import collections.abc
import functools
import importlib

from .._native import Device, DevInitState, VKLDevType, _dev_class_entry, registerDevClass
from .._native import VER, RetType, unregisterDevClass
from .._signatures import sign_methods as _sign_methods

_sign_methods(Device, {"VER": VER, "RetType": RetType, "Sequence": collections.abc.Sequence})


def getDevClassInfo(dev_type):
    """The driver module and the class name of a device type (ValueError when it has none).

    Only modules named in the registry are ever imported."""
    module_path, class_name = _dev_class_entry(dev_type)
    return importlib.import_module(module_path), class_name


def deny_when_custom_calibration(func):
    """Refuses the operation on a device started with custom calibration; otherwise the
    operation's own result passes through unchanged."""

    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        if getattr(self, "_is_custom_calibration", False):
            from .._native import _custom_calibration_refusal

            refusal = _custom_calibration_refusal(func.__name__)
            logger = getattr(self, "_logger", None)
            if logger is not None:
                logger.error(refusal.RetMsg)
            return refusal
        return func(self, *args, **kwargs)

    return wrapper


__all__ = ["Device", "DevInitState", "VKLDevType", "getDevClassInfo", "registerDevClass",
           "unregisterDevClass", "deny_when_custom_calibration"]
