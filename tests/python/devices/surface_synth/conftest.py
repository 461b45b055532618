import sys
import types

import pytest


@pytest.fixture
def array_missing():
    """The array path reports its facility missing for the test's duration."""
    from qrncore.vkldev import RIS_pattern_synth as synth

    synth._set_array_facility(False)
    yield
    synth._set_array_facility(True)


@pytest.fixture
def fake_pyplot(monkeypatch):
    """A stand-in plotting module, counting how often it is imported."""
    pkg = types.ModuleType("matplotlib")
    pyplot = types.ModuleType("matplotlib.pyplot")
    pkg.pyplot = pyplot
    monkeypatch.setitem(sys.modules, "matplotlib", pkg)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", pyplot)
    return pyplot


@pytest.fixture
def no_pyplot(monkeypatch):
    """Plotting absent even where it happens to be installed."""
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
