"""Fixtures of the firmware-update tests: key prefix, pauses that never sleep, a quiet
firewall probe, containers built with Python's own hmac and hashlib, simulated devices
and the LAN seams that point discovery at them."""

import hashlib
import hmac
import json
import random
import struct
import time

import pytest

from qrncore import _native
from qrncore import VKLDFU as dfu_module
from qrncore.sim import DfuDevice, HttpImageServer

PREFIX = "31415926"


def make_container(header, image, prefix=PREFIX, pad=6, dev_types=None):
    """A ".tbin" container: prefix of lengths and HMAC-SHA256 digests, the NUL-padded JSON
    header, the image. The key is the prefix and the "%03d" device types, ascending."""
    area = (json.dumps(header) if isinstance(header, dict) else header).encode() + b"\0" * pad
    types = dev_types if dev_types is not None else header["dev_type"]
    types = sorted(types) if isinstance(types, list) else [types]
    key = (prefix + "".join("%03d" % t for t in types)).encode()
    head = struct.pack(">IIII", len(area), len(image), 80 + len(area), 0)
    head += hmac.new(key, area, hashlib.sha256).digest()
    head += hmac.new(key, image, hashlib.sha256).digest()
    return head + area + image


def header(fw_ver="2.0.0", **extra):
    h = {"ver": "1.0.0", "dev_type": 5, "fw_ver": fw_ver, "dfu_type": "STM_TFTP",
         "hw_ver_min": "1.0", "hw_ver_max": None, "loader_ver_min": "1.0",
         "loader_ver_max": None, "reboot_time": 2, "update_time": 3}
    h.update(extra)
    return h


@pytest.fixture
def key_prefix(monkeypatch):
    monkeypatch.setenv("QRNCORE_DFU_KEY_PREFIX", PREFIX)
    dfu_module.set_key_prefix(None)
    yield PREFIX
    dfu_module.set_key_prefix(None)


@pytest.fixture
def sleeps():
    """Every wait of the update is recorded here; time passes ten times faster, as the
    simulated devices restart and flash for real."""
    got = []

    def sleep(seconds):
        got.append(seconds)
        time.sleep(min(seconds * 0.1, 0.3))

    dfu_module.set_sleeper(sleep)
    yield got
    dfu_module.set_sleeper(None)


@pytest.fixture
def firewall():
    """A probe that runs nothing: an operating system the probe does not know."""
    _native._dfu_set_firewall_seams(os_name=lambda: "Plan9")
    yield
    _native._dfu_set_firewall_seams()


@pytest.fixture
def tftp_port():
    yield lambda port: dfu_module.set_tftp_port(port)
    dfu_module.set_tftp_port(69)


@pytest.fixture
def devices(tftp_port):
    """Factory of started simulated devices (stopped afterwards); the TFTP port of the
    last one made is the one the update uses."""
    made = []

    def make(**kw):
        kw.setdefault("tftp_port", 0)
        kw.setdefault("reboot_delay", 0.02)
        kw.setdefault("flash_delay", 0.05)
        d = DfuDevice(**kw)
        d.start()
        made.append(d)
        tftp_port(d.tftp_port)
        return d

    yield make
    for d in made:
        d.stop()


@pytest.fixture
def lan():
    """Points LAN discovery at one address (loopback only); restored afterwards."""
    def point(address):
        _native._set_lan_source_port_base(random.randrange(20000, 59000))
        _native._set_lan_allow_loopback(True)
        _native._set_lan_broadcast(address, 5025)
        _native._set_lan_interfaces([("lo", True, [address])])

    yield point
    _native._set_lan_interfaces(None)
    _native._set_lan_broadcast(None)
    _native._set_lan_source_port_base(None)
    _native._set_lan_allow_loopback(False)


@pytest.fixture
def image_file(tmp_path):
    def write(name, data):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)
    return write


@pytest.fixture
def http():
    """An image server on loopback."""
    s = HttpImageServer()
    s.start()
    yield s
    s.stop()


@pytest.fixture
def container():
    return make_container


@pytest.fixture
def dfu_header():
    return header
