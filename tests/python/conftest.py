import os
import sys

import pytest

# The tests import the installed package, never the source tree.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != os.path.abspath(os.path.join(_here, "..", ".."))]
# The shared test helpers (helpers/) import from here in every folder. The test folders are
# not packages, so each test file's name is unique across them.
if _here not in sys.path:
    sys.path.insert(0, _here)


@pytest.fixture
def files(tmp_path):
    """A fresh files directory under a fresh working root, for the table managers (which
    take the files directory when they are built)."""
    from qrncore.VKLUtils import _Utils

    old = (_Utils._get_root(), _Utils._get_files_dir(), _Utils._get_log_dir())
    d = tmp_path / "files"
    d.mkdir()
    _Utils._initRoot(str(tmp_path), str(d), str(tmp_path / "log"))
    yield d
    _Utils._initRoot(*map(str, old))


@pytest.fixture
def no_logging_setup(monkeypatch):
    """The service's logging set-up replaced by a recorder: the real one is process-wide
    and would leak into every later test, so it is tested in fresh processes."""
    import qrncore.QRNCoreService as facade
    from helpers.service import NoLogging

    NoLogging.calls = []
    monkeypatch.setattr(facade, "VKLLogging", NoLogging)


@pytest.fixture
def scanners(monkeypatch):
    """Scanner doubles behind every local communication service the service makes, so no
    test scans a real interface. Folders whose tests all go through the service make it
    autouse by overriding it."""
    import qrncore.QRNCoreService as facade
    from qrncore.VKLCommService import VKLCommService
    from helpers.service import FakeScanner

    s = {"lan": FakeScanner(), "comport": FakeScanner(), "usb": FakeScanner()}
    monkeypatch.setattr(facade, "VKLCommService", lambda: VKLCommService._with_scanners(**s))
    return s


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh current directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def responder():
    """The simulated LAN responder on a free loopback address."""
    from qrncore.sim import LanResponder

    with LanResponder() as r:
        yield r


@pytest.fixture
def loopback_discovery(responder):
    """LAN discovery pointed at the responder alone: loopback allowed, its address as the
    broadcast address and the only interface; restored afterwards."""
    from qrncore import _native

    _native._set_lan_allow_loopback(True)
    _native._set_lan_broadcast(responder.address, responder.port)
    _native._set_lan_interfaces([("lo", True, [responder.address])])
    try:
        yield responder
    finally:
        _native._set_lan_interfaces(None)
        _native._set_lan_broadcast(None)
        _native._set_lan_allow_loopback(False)
