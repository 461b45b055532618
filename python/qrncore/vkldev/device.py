"""Device base class, device types and the device-class registry."""

import importlib

from .._native import Device, DevInitState, VKLDevType, _dev_class_entry, registerDevClass
from .._native import unregisterDevClass


def getDevClassInfo(dev_type):
    """The driver module and the class name of a device type (ValueError when it has none).

    Only modules named in the registry are ever imported."""
    module_path, class_name = _dev_class_entry(dev_type)
    return importlib.import_module(module_path), class_name


__all__ = ["Device", "DevInitState", "VKLDevType", "getDevClassInfo", "registerDevClass",
           "unregisterDevClass"]
