"""Image parsing and the header check: containers made with Python's hmac and hashlib,
pure images, path faults, URL images and the key prefix setting."""

import hashlib
import logging
import os
import struct

import pytest

from qrncore.sim import DfuDevice
from qrncore.VKLDFU import VKLDFU, _DFU_HEADER, _DFU_TYPE, _DFUH, set_key_prefix
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import VER

INFO = {"sn": "SN-1", "address": "127.0.0.1", "dev_type": 5, "in_dfu": False}


def dfu(**extra):
    return VKLDFU(dict(INFO, **extra))


def test_enumerations_have_their_text_forms():
    assert [str(m) for m in _DFU_TYPE] == ["STM_TFTP", "ARDUINO"]
    assert str(_DFU_HEADER.HW_VER_MIN) == "hw_ver_min"
    assert _DFUH is _DFU_HEADER
    assert [m.value for m in _DFU_HEADER] == list(range(11))


def test_container_passes_and_keeps_json_kinds(key_prefix, container, dfu_header, image_file):
    image = DfuDevice.image("2.0.0", 1500)
    h = dfu_header(dev_type=[12, 5], update_time="3", extra={"a": [1, 2.5, None]})
    u = dfu()
    r = u.checkDFUHeader(image_file("fw.tbin", container(h, image)))
    assert (r.RetCode, r.RetMsg, r.RetData) == (RetCode.OK, None, None)
    got = u.getParsedHeader()
    assert list(got) == list(h)
    assert got["dev_type"] == [5, 12]
    assert isinstance(got["ver"], VER) and str(got["fw_ver"]) == "v2.0.0"
    assert got["extra"] == {"a": [1, 2.5, None]} and got["update_time"] == "3"
    s = u._dfu_struct
    assert (s["image_length"], s["image_hash"], s["image_data"]) == (
        1500, hashlib.md5(image).hexdigest(), image)
    assert u._image_data == image


def test_pure_image_has_no_header(key_prefix, image_file, caplog):
    caplog.set_level(logging.INFO)
    data = b"\x01\x02" * 300
    u = dfu(hw_ver="9.9", loader_ver="9.9")
    assert u.checkDFUHeader(image_file("fw.bin", data)).RetCode is RetCode.OK
    assert "DFU header not found in the image(.bin)" in caplog.messages
    assert u._dfu_struct == {"image_length": 600, "image_hash": hashlib.md5(data).hexdigest(),
                             "image_data": data}
    with pytest.raises(KeyError):
        u.getParsedHeader()


def flip(data, at):
    b = bytearray(data)
    b[at] ^= 1
    return bytes(b)


@pytest.mark.parametrize("case, make, message", [
    ("other device, digests also bad", lambda c, h: flip(flip(c(h(dev_type=6), b"IMG"), 20), -1),
     "DFU header device type mismatch: 5 & 6"),
    ("other devices in a list", lambda c, h: c(h(dev_type=[7, 6]), b"IMG"),
     "DFU header device type mismatch: 5 & [6, 7]"),
    ("header digest", lambda c, h: flip(c(h(), b"IMG"), 20), "Header hash mismatch"),
    ("both digests", lambda c, h: flip(flip(c(h(), b"IMG"), 20), -1), "Header hash mismatch"),
    ("image digest", lambda c, h: flip(c(h(), b"IMG"), -1), "Image hash mismatch"),
    ("signed with another prefix", lambda c, h: c(h(), b"IMG", prefix="27182818"),
     "Header hash mismatch"),
    ("blank instead of a NUL", lambda c, h: c(h(), b"IMG").replace(b"\0" * 6, b" " + b"\0" * 5, 1),
     "Header hash mismatch"),
    ("hardware too old", lambda c, h: c(h(hw_ver_min="3.1"), b"IMG"),
     "DFU header HW version mismatch: v3.0 < 3.1"),
    ("hardware too new", lambda c, h: c(h(hw_ver_max="2.9"), b"IMG"),
     "DFU header HW version mismatch: v3.0 > 2.9"),
    ("loader too new", lambda c, h: c(h(loader_ver_max="1.9"), b"IMG"),
     "DFU header Loader version mismatch: v2.0 > 1.9"),
    ("no hw_ver_max entry", lambda c, h: c({k: v for k, v in h().items() if k != "hw_ver_max"}, b"IMG"),
     "DFU header check failed"),
    ("no fw_ver entry", lambda c, h: c({k: v for k, v in h().items() if k != "fw_ver"}, b"IMG"),
     "DFU header check failed"),
    ("negative reboot time", lambda c, h: c(h(reboot_time=-1), b"IMG"),
     "DFU header entry reboot_time is invalid: -1"),
    ("update time as a fraction text", lambda c, h: c(h(update_time="2.5"), b"IMG"),
     "DFU header entry update_time is invalid: '2.5'"),
    ("transmit time-out past its cap", lambda c, h: c(h(transmit_timeout=86400), b"IMG"),
     "DFU header entry transmit_timeout is invalid: 86400"),
])
def test_container_rejections(key_prefix, container, dfu_header, image_file, case, make, message):
    u = dfu(hw_ver="3.0", loader_ver="2.0")
    good = u.checkDFUHeader(image_file("good.bin", b"earlier"))
    assert good.RetCode is RetCode.OK
    r = u.checkDFUHeader(image_file("fw.tbin", make(container, dfu_header)))
    assert r.RetCode is RetCode.ERROR_DFU_HEADER, case
    assert r.RetMsg.startswith(message), (case, r.RetMsg)
    # A failed check leaves nothing to upload.
    assert not u._checked
    assert u.transmit(False).RetCode is RetCode.ERROR_DFU_TRANSMIT


@pytest.mark.parametrize("cut", [0, 10, 79, 80, 85])
def test_short_containers_fail_the_check(key_prefix, container, dfu_header, image_file, cut):
    data = container(dfu_header(), b"IMAGE")[:cut]
    u = dfu()
    path = image_file("fw.tbin", data)
    r = u.checkDFUHeader(path)
    assert r.RetCode is RetCode.ERROR_DFU_HEADER
    if cut == 0:
        assert r.RetMsg == f"DFU file: {path} is empty or invalid"


def test_lengths_past_the_end_are_refused(key_prefix, container, dfu_header, image_file):
    good = container(dfu_header(), b"IMAGE")
    for at, value in ((0, 0xFFFFFFF0), (4, 0xFFFFFFFF), (8, 0xFFFFFFFF)):
        bad = good[:at] + struct.pack(">I", value) + good[at + 4:]
        r = dfu().checkDFUHeader(image_file("fw.tbin", bad))
        assert r.RetCode is RetCode.ERROR_DFU_HEADER


@pytest.mark.parametrize("setting", [None, "1234567", "abcdefgh", "123456789"])
def test_container_refused_without_a_valid_key_prefix(monkeypatch, container, dfu_header,
                                                      image_file, caplog, setting):
    caplog.set_level(logging.INFO)
    if setting is None:
        monkeypatch.delenv("QRNCORE_DFU_KEY_PREFIX", raising=False)
    else:
        monkeypatch.setenv("QRNCORE_DFU_KEY_PREFIX", setting)
    set_key_prefix(None)
    r = dfu().checkDFUHeader(image_file("fw.tbin", container(dfu_header(), b"IMAGE")))
    assert r.RetCode is RetCode.ERROR_DFU_HEADER
    assert "key prefix is not configured" in r.RetMsg
    assert setting is None or all(setting not in m for m in caplog.messages)


def test_module_setting_overrides_the_environment(monkeypatch, container, dfu_header, image_file, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("QRNCORE_DFU_KEY_PREFIX", "00000000")
    set_key_prefix("31415926")
    try:
        r = dfu().checkDFUHeader(image_file("fw.tbin", container(dfu_header(), b"IMAGE")))
    finally:
        set_key_prefix(None)
    assert r.RetCode is RetCode.OK
    assert all("31415926" not in m for m in caplog.messages)


def test_path_faults(tmp_path, key_prefix):
    (tmp_path / "dir.bin").mkdir()
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "fw.TBIN").write_bytes(b"x")
    cases = [
        (tmp_path / "missing.txt", " does not exist"),
        (tmp_path / "fw.TBIN", " is not a valid image file"),
        (tmp_path / "dir.bin", " is not a valid file"),
        (tmp_path / "empty.bin", " is empty or invalid"),
    ]
    for path, end in cases:
        r = dfu().checkDFUHeader(str(path))
        assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_HEADER, f"DFU file: {path}{end}")
    with pytest.raises(TypeError):
        dfu().checkDFUHeader(None)
    # Not URLs: a drive letter and a host-less file URL are paths.
    for text in ("C:\\fw.bin", "file:///fw.bin"):
        assert dfu().checkDFUHeader(text).RetMsg == f"DFU file: {text} does not exist"


def test_url_container_gets_every_check_and_leaves_no_file(http, key_prefix, container, dfu_header,
                                                           tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    (tmp_path / "dfu.bin").write_bytes(b"user's own file")
    image = DfuDevice.image("2.0.0", 900)
    http.serve("/fw/good.tbin", container(dfu_header(), image))
    http.serve("/fw/bad.tbin", flip(container(dfu_header(), image), -1))
    http.redirect("/moved.tbin", "/fw/good.tbin")
    u = dfu()
    assert u.checkDFUHeader(http.url("/fw/good.tbin?x=1")).RetCode is RetCode.OK
    assert u.getParsedHeader()["fw_ver"].ver == [2, 0, 0] and u._image_data == image
    assert u.checkDFUHeader(http.url("/moved.tbin")).RetCode is RetCode.OK
    r = u.checkDFUHeader(http.url("/fw/bad.tbin"))
    assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_HEADER, "Image hash mismatch")
    assert os.listdir(tmp) == []
    assert (tmp_path / "dfu.bin").read_bytes() == b"user's own file"


def test_url_faults(http, key_prefix, monkeypatch, tmp_path):
    from qrncore import _native
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    http.serve("/big.bin", b"x" * 5000)
    for i in range(3):
        http.redirect(f"/r{i}.bin", f"/r{i + 1}.bin")
    http.serve("/r3.bin", b"fine")
    _native._dfu_set_fetch_limits(max_bytes=4096, max_redirects=2, total_timeout=2.0)
    try:
        cases = [
            (http.url("/big.bin"), "DFU header check failed"),
            (http.url("/r0.bin"), "DFU header check failed"),
            (http.url("/missing.bin"), "DFU header check failed"),
            (f"ftp://{http.address}/fw.bin", "DFU header check failed"),
        ]
        for url, message in cases:
            r = dfu().checkDFUHeader(url)
            assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_HEADER, message), url
        http.set_delay(3)
        assert dfu().checkDFUHeader(http.url("/r3.bin")).RetMsg == "DFU header check failed"
    finally:
        _native._dfu_set_fetch_limits()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path, served, kind", [
    ("/fw/download", "pure", "pure"),
    ("/fw/get?id=1", "pure", "pure"),
    ("/fw/image.img", "pure", "pure"),
    ("/fw/", "pure", "pure"),
    ("", "pure", "pure"),
    # Without a container ending even a container's bytes are one pure image.
    ("/fw/download", "container", "pure"),
    ("/fw/c.tbin?id=1", "container", "container"),
    ("/fw/p.bin#top", "pure", "pure"),
])
def test_url_kind_comes_from_the_path_ending(http, key_prefix, container, dfu_header, path,
                                             served, kind):
    image = DfuDevice.image("2.0.0", 700)
    body = image if served == "pure" else container(dfu_header(), image)
    http.serve(path.split("?")[0].split("#")[0] or "/", body)
    u = dfu()
    r = u.checkDFUHeader(http.url(path))
    assert r.RetCode is RetCode.OK, r.RetMsg
    expected_image = image if kind == "container" else body
    assert u._image_data == expected_image
    assert ("header" in u._dfu_struct) == (kind == "container")
    assert u._dfu_struct["image_hash"] == hashlib.md5(expected_image).hexdigest()


@pytest.mark.parametrize("name", ["fw.bin", "fw.tbin"])
@pytest.mark.parametrize("size, cap", [
    (3 << 30, None),     # a sparse 3 GB file: refused before a byte is read
    (4097, 4096),        # one byte past a lowered cap
    (4096, 4096),        # exactly the cap: read and checked as usual
])
def test_local_images_have_the_download_size_cap(tmp_path, key_prefix, caplog, name, size, cap):
    from qrncore import _native
    caplog.set_level(logging.INFO)
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(size)
    if cap is not None:
        _native._dfu_set_fetch_limits(max_bytes=cap)
    try:
        r = dfu().checkDFUHeader(str(path))
    finally:
        _native._dfu_set_fetch_limits()
    limit = cap or 64 << 20
    if size <= limit:
        # Read and parsed: a pure image passes, a zero-filled container has no header.
        assert r.RetCode is (RetCode.OK if name == "fw.bin" else RetCode.ERROR_DFU_HEADER)
        assert "larger than" not in (r.RetMsg or "")
    else:
        message = f"DFU file: {path} is larger than {limit} bytes"
        assert (r.RetCode, r.RetMsg) == (RetCode.ERROR_DFU_HEADER, message)
        assert message in caplog.messages


def test_constructor_arguments():
    with pytest.raises(TypeError):
        VKLDFU([("sn", "x")])
    with pytest.raises(KeyError):
        VKLDFU({"sn": "x", "address": "127.0.0.1", "dev_type": 5})
    u = VKLDFU(dict(INFO, hw_ver=None, loader_ver="1.2"))
    assert u._VKLDFU__hw_ver is None and str(u._VKLDFU__loader_ver) == "v1.2"
    assert u._image_data is None and u._bin_path == "fw.bin" and u._dfu_struct == {}
    assert u._VKLDFU__comm_serv is None
