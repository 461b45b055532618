import errno
import logging
import threading

import pytest

from qrncore import _native, sim
from qrncore.VKLCommService import DevScanner, _ComPortScanner
from qrncore.VKLPublic import RetCode
from qrncore.VKLUtils import ScanMode

CH340 = "USB VID:PID=1A86:7523 SER=5A3C LOCATION=1-1.2:1.0"
UNO = "USB VID:PID=2341:0043 LOCATION=1-3:1.0"
OTHER = "USB VID:PID=0403:6001 SER=A LOCATION=1-4:1.0"
HINT = ", please check whether occupied by other application, or trying to re-plug the device."


@pytest.fixture
def ports():
    """The port list seam, empty at first so the machine's own ports are never touched."""
    _native._set_serial_ports([])
    yield _native._set_serial_ports
    _native._set_serial_ports(None)


@pytest.fixture
def pauses():
    return []


@pytest.fixture
def scanner(ports, pauses):
    s = _ComPortScanner()
    s._set_read_timeout(0.2)
    s._set_pause_hook(pauses.append)
    return s


@pytest.fixture
def devices():
    started = []

    def start(identity="PD-12345678,1.2,7"):
        d = sim.SerialDevice(identity=identity).start()
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def comm_lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "Comm" and (level is None or r.levelno == level)]


def test_class_shape(scanner):
    assert issubclass(_ComPortScanner, DevScanner)
    assert _ComPortScanner.__module__ == "qrncore.VKLCommService"
    assert scanner._recv_queue == []
    with pytest.raises(TypeError):
        scanner.scan(ScanMode.SCAN_NORMAL)
    ret = scanner.scan()
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None and ret.RetData == []


def test_detector_found_and_logged(scanner, ports, devices, caplog):
    dev = devices("PD-12345678,1.2, 7")
    other = devices()
    ports([(dev.path, "USB Serial", CH340), (other.path, "FT232R", OTHER)])
    caplog.set_level(logging.DEBUG, logger="Comm")
    ret = scanner.scan()
    record = "PD-12345678," + dev.path + ", 7"
    assert ret.RetCode is RetCode.OK and ret.RetMsg is None
    assert ret.RetData == [record]
    assert scanner._recv_queue == [record]
    lines = comm_lines(caplog)
    assert lines[0] == "Scan ComPort"
    assert dev.path + ": USB Serial [" + CH340 + "]" in lines
    assert "1)Found PD: PD-12345678 with HW ver: v1.2" in comm_lines(caplog, logging.INFO)
    assert lines.count("Close ComPort") == 1
    # Asked once with the DTR line inactive; the other vendor's port is never opened.
    assert dev.commands == ["IDN?\n"] and dev.dtr_log == [False]
    assert other.commands == [] and other.dtr_log == []


@pytest.mark.parametrize(
    "err, message",
    [
        (errno.EACCES, "PermissionError: [Errno 13] Permission denied: '{}'" + HINT),
        (errno.EPERM, "PermissionError: [Errno 1] Operation not permitted: '{}'"),
        (errno.EBUSY, "ComPort exception"),
    ],
)
def test_failing_port_keeps_the_other_records(scanner, ports, devices, pauses, caplog, err, message):
    bad, good = sorted([devices(), devices()], key=lambda d: d.path)
    bad.set_open_error(err)
    ports([(good.path, "USB Serial", UNO), (bad.path, "USB Serial", CH340)])
    caplog.set_level(logging.DEBUG, logger="Comm")
    ret = scanner.scan()
    message = message.format(bad.path)
    assert ret.RetCode is RetCode.ERROR_COMPORT
    assert ret.RetMsg == message
    assert ret.RetData == ["PD-12345678," + good.path + ",7"]
    errors = [r for r in caplog.records if r.name == "Comm" and r.levelno == logging.ERROR]
    # The message alone; the error's trace is the record's exc_info and follows it.
    assert [r.getMessage() for r in errors] == [message] and errors[0].exc_info
    assert logging.Formatter().format(errors[0]).startswith(message + "\n")
    assert pauses == ([1.0] if message.startswith("PermissionError") else [])


def test_silent_first_query_is_retried(scanner, ports, devices, caplog):
    dev = devices()
    dev.queue_reply(None)
    ports([(dev.path, "USB Serial", CH340)])
    caplog.set_level(logging.DEBUG, logger="Comm")
    assert scanner.scan().RetData == ["PD-12345678," + dev.path + ",7"]
    assert comm_lines(caplog, logging.WARNING) == ["retry:1"]
    assert "2)Found PD: PD-12345678 with HW ver: v1.2" in comm_lines(caplog, logging.INFO)


def test_scan_releases_the_gil(ports, devices):
    # The silent device answers only when this thread makes it, while the scan waits for
    # the first reply; a scan that held the GIL would let it act only at its next log line,
    # after that wait.
    scanner = _ComPortScanner()
    scanner._set_read_timeout(0.5)
    dev = devices()
    dev.set_silent(True)
    ports([(dev.path, "USB Serial", CH340)])
    result = []
    worker = threading.Thread(target=lambda: result.append(scanner.scan()))
    worker.start()
    assert dev.wait_for_commands(1, timeout=5.0)
    dev.emit_line("PD-12345678,1.2,7")
    worker.join(timeout=10)
    assert not worker.is_alive()
    assert result[0].RetData == ["PD-12345678," + dev.path + ",7"]
    assert dev.commands == ["IDN?\n"]


def test_port_list_seam(ports):
    entries = [("/dev/fake1", "desc", "USB VID:PID=1A86:7523"), ["/dev/fake0", "", "n/a"]]
    ports(entries)
    assert _native._list_serial_ports() == [tuple(e) for e in entries]
    for bad in ([("/dev/x", "d")], [("/dev/x", "d", 5)], ["abc"], [b"abc"]):
        with pytest.raises(TypeError):
            ports(bad)
    ports(None)
    assert all(isinstance(p, tuple) and len(p) == 3 for p in _native._list_serial_ports())
