import importlib
import importlib.metadata

import pytest

import qrncore


def test_version_matches_the_distribution():
    assert qrncore.__version__ == importlib.metadata.version("qrncore")
    assert qrncore.fromLib is True


@pytest.mark.parametrize("path", [
    "qrncore.VKLUtils", "qrncore.VKLPublic", "qrncore.VKLCommService", "qrncore.QRNCoreService",
    "qrncore.VKLDFU", "qrncore.VKLLogging", "qrncore.vkldev.device", "qrncore.vkldev.constants",
    "qrncore.vkldev.VKLTableManager", "qrncore.vkldev.DevWavix", "qrncore.vkldev.DevWavixOne",
    "qrncore.vkldev.DevWavixLite", "qrncore.vkldev.DevTessel", "qrncore.vkldev.BeamSetManager",
    "qrncore.vkldev.FastBeamSequencer", "qrncore.vkldev.DevWavixDuo", "qrncore.vkldev.DevOrbweaveCell",
    "qrncore.vkldev.DevUpDown", "qrncore.vkldev.DevLXM", "qrncore.vkldev.DevMixcube",
    "qrncore.vkldev.DevSurface", "qrncore.vkldev.RIS_pattern_synth", "qrncore.vkldev.DevPowerProbe",
    "qrncore.vkldev.modules.pattern_models", "qrncore.db.VKLDBQueryer", "qrncore.sim",
])
def test_public_import_paths(path):
    importlib.import_module(path)


def test_importing_configures_no_logging():
    import subprocess
    import sys
    code = "import logging, qrncore.VKLUtils, qrncore.VKLCommService; print(len(logging.getLogger().handlers))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"
