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


__all__ = ["FastBeamSequencer", "StartEndEnum", "_require_beam_pattern_setup"]
