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


# Imports every module of qrncore.vkldev with the root logger at DEBUG collecting records;
# prints the records, then the driver modules the registry names that were not imported.
_IMPORT_ALL_DRIVERS = """
import importlib, json, logging, pkgutil
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.getMessage()])
root = logging.getLogger()
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
import qrncore.vkldev
imported = {m.name for m in pkgutil.walk_packages(qrncore.vkldev.__path__, "qrncore.vkldev.")}
for name in sorted(imported):
    importlib.import_module(name)
from qrncore._native import _dev_class_entry
from qrncore.vkldev.device import VKLDevType
named = set()
for t in VKLDevType:
    try:
        named.add(_dev_class_entry(t.value)[0])
    except ValueError:
        pass
print(json.dumps([records, sorted(named - imported)]))
"""


def test_importing_the_driver_modules_logs_nothing():
    import json
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", _IMPORT_ALL_DRIVERS], capture_output=True,
                         text=True, check=True, timeout=120)
    records, missed = json.loads(out.stdout)
    assert missed == []
    assert records == []
