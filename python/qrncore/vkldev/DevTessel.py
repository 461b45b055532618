"""DevTessel driver module: the beamformer board, its band editions, and a class
decorator that makes selected operations refuse."""

from .device import VKLDevType  # noqa: F401
from .DevWavix import Wavix  # noqa: F401
from ..VKLUtils import RetCode, RetType
from .._native import Tessel, Tessel28A, Tessel26A, Tessel39A

TESSEL_DISABLED_METHODS = ()


def disable_methods(*method_names):
    """Class decorator: each named operation returns ERROR_NOT_SUPPORT on the class."""
    for name in method_names:
        if not isinstance(name, str):
            raise TypeError("method names must be str, not %s" % type(name).__name__)

    def class_decorator(cls):
        if not isinstance(cls, type):
            raise TypeError("cls must be a class, not %s" % type(cls).__name__)

        def create_disabled_method(name):
            def disabled_method(self, *args, **kwargs):
                return RetType(RetCode.ERROR_NOT_SUPPORT,
                               msg="%s is not supported in %s" % (name, cls.__name__))

            disabled_method.__name__ = name
            disabled_method.__qualname__ = "%s.%s" % (cls.__name__, name)
            disabled_method.__doc__ = "Not supported in %s" % cls.__name__
            return disabled_method

        for name in method_names:
            setattr(cls, name, create_disabled_method(name))
        return cls

    return class_decorator


def _get_disabled_methods() -> tuple[str, ...]:
    """The names of the operations the board refuses."""
    return TESSEL_DISABLED_METHODS


def _is_method_disabled(method_name: str) -> bool:
    """Whether the board refuses the operation method_name."""
    if not isinstance(method_name, str):
        raise TypeError("method_name must be str, not %s" % type(method_name).__name__)
    return method_name in TESSEL_DISABLED_METHODS


disable_methods(*TESSEL_DISABLED_METHODS)(Tessel)
# Class-level queries, callable on the class or on a device.
for _query in (_get_disabled_methods, _is_method_disabled):
    _query.__name__ = _query.__name__[1:]
    _query.__qualname__ = "Tessel." + _query.__name__
    setattr(Tessel, _query.__name__, staticmethod(_query))

__all__ = ["disable_methods", "TESSEL_DISABLED_METHODS", "Tessel", "Tessel28A", "Tessel26A",
           "Tessel39A", "VKLDevType"]
