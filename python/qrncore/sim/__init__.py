"""Device simulator: simulated devices on loopback, pseudo-terminals and a stand-in USB
bridge, for tests and the demo."""

from .._native._sim import *  # noqa: F401,F403
