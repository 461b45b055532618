"""FastBeamSequencer driver module: the fast-beam sequencer mixin and its storage bracket."""

import functools

from .._native import FastBeamSequencer, StartEndEnum, _fbs_storage_bracket
from ..VKLPublic import FBSMode  # noqa: F401
from ..VKLUtils import RetCode, RetType  # noqa: F401
from .BeamSetManager import BeamSetManager  # noqa: F401


def _require_beam_pattern_setup(func):
    """Runs a device operation inside the pattern-storage bracket: storage on, erase, the
    operation, storage off, apply. The wrapper keeps the operation's name, text and
    signature."""

    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        return _fbs_storage_bracket(self, lambda: func(self, *args, **kwargs))

    return wrapper


# The mixin's operations as methods of a driver class written in Python (a C++ driver has
# them in its operation list, reached by name). A subclass keeps any it defines itself.
def getFastParallelMode(self):
    """Get the fast parallel mode."""
    return FastBeamSequencer._mixin_getFastParallelMode(self)


def setFastParallelMode(self, toEnable, fbs_mode=FBSMode.FULL_GAIN_PHASE):
    """Set the fast parallel mode.

    Args:
        toEnable: Whether to enable or disable the fast parallel mode.
        fbs_mode: The fast beam steering mode to set. Defaults to FULL_GAIN_PHASE."""
    return FastBeamSequencer._mixin_setFastParallelMode(self, toEnable, fbs_mode)


def eraseFastBeamConfig(self):
    """Erase the fast beam configuration."""
    return FastBeamSequencer._mixin_eraseFastBeamConfig(self)


def syncFastBeamConfig(self):
    """Update the fast beam configuration."""
    return FastBeamSequencer._mixin_syncFastBeamConfig(self)


def getFastBeamGain(self, rf_mode, beam_id):
    """Get the fast beam gain."""
    raise NotImplementedError


def getFastBeamPattern(self, beam_id):
    """Get the fast beam pattern."""
    raise NotImplementedError


def setFastBeamGain(self, rf_mode, beam_id, enable, com_gain=0, ele_gain=0):
    """Set the fast beam gain."""
    raise NotImplementedError


def setFastBeamPatternThetaPhi(self, beam_id, rf_freq, theta, phi):
    """Set the fast beam pattern."""
    raise NotImplementedError


def setFastBeamPatternAzEl(self, beam_id, rf_freq, azimuth, elevation):
    """Set the fast beam pattern."""
    raise NotImplementedError


_OPERATIONS = (getFastParallelMode, setFastParallelMode, eraseFastBeamConfig,
               syncFastBeamConfig, getFastBeamGain, getFastBeamPattern, setFastBeamGain,
               setFastBeamPatternThetaPhi, setFastBeamPatternAzEl)
_ABSTRACT = ("_create_beam_pattern_mgr", "getFastBeamGain", "getFastBeamPattern",
             "setFastBeamGain", "setFastBeamPatternThetaPhi", "setFastBeamPatternAzEl")


def _defined(cls, name):
    """The class that defines `name` first along `cls`'s order, or None."""
    return next((k for k in cls.__mro__ if name in vars(k)), None)


def _init_subclass(cls, **kwargs):
    super(FastBeamSequencer, cls).__init_subclass__(**kwargs)
    # Below a C++ driver (a WavixDuo subclass) the operations are the driver's own.
    if any(k is not FastBeamSequencer and issubclass(k, FastBeamSequencer)
           and "_fbs_python_driver" not in vars(k) for k in cls.__mro__[1:]):
        return
    cls._fbs_python_driver = True
    for fn in _OPERATIONS:
        if _defined(cls, fn.__name__) is None:
            setattr(cls, fn.__name__, fn)
    cls.__abstractmethods__ = frozenset(
        name for name in _ABSTRACT
        if _defined(cls, name) is FastBeamSequencer or getattr(cls, name) in _OPERATIONS)


_native_init = FastBeamSequencer.__init__


def _init(self):
    """Sets up the mixin's part of a driver object; a class that leaves one of the six
    abstract operations to the mixin cannot be created."""
    abstract = getattr(type(self), "__abstractmethods__", ())
    if abstract:
        raise TypeError(f"Can't instantiate abstract class {type(self).__name__} with "
                        f"abstract methods {', '.join(sorted(abstract))}")
    _native_init(self)


FastBeamSequencer.__init_subclass__ = classmethod(_init_subclass)
FastBeamSequencer.__init__ = _init
FastBeamSequencer.__abstractmethods__ = frozenset(_ABSTRACT)

__all__ = ["FastBeamSequencer", "StartEndEnum", "_require_beam_pattern_setup"]
