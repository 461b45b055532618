"""The firewall probe per operating system, through its seams: the OS name, the
os-release text and the command runner (argv lists, never a shell on Linux)."""

import logging

import pytest

from qrncore import _native
from qrncore.VKLDFU import getCurrentFirewall

UBUNTU = 'NAME="Ubuntu"\nID=ubuntu\nPRETTY_NAME="Ubuntu 24.04 LTS"\n'
CENTOS = 'ID="centos"\nPRETTY_NAME="CentOS Stream 9"\n'
DEBIAN = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\n'


@pytest.fixture
def seams():
    calls = []

    def install(os_name, release=None, outputs=None):
        outputs = dict(outputs or {})

        def run(argv, limit):
            calls.append((list(argv), limit))
            return outputs.get(argv[0], (0, ""))

        _native._dfu_set_firewall_seams(os_name=lambda: os_name, os_release=lambda: release, run=run)

    yield install, calls
    _native._dfu_set_firewall_seams()


WIN_ON = "Public Profile Settings:\n----\nState                                 ON\n"
WIN_OFF = "Private Profile Settings:\n----\nState                                 OFF\n"


@pytest.mark.parametrize("os_name, release, outputs, expected, warning", [
    ("Windows", None, {"cmd": (0, WIN_ON)}, {"private": True, "public": True},
     "Your private firewall is ON"),
    ("Windows", None, {"cmd": (0, WIN_OFF)}, {"private": False, "public": False}, None),
    ("Windows", None, {"cmd": (0, "unreadable text")}, {"private": False, "public": False}, None),
    ("Linux", UBUNTU, {"ufw": (0, "Status: inactive\n")}, {"firewall": False}, None),
    ("Linux", UBUNTU, {"ufw": (0, "Status: active\n\nTo  Action  From\n69/udp  ALLOW  Anywhere\n")},
     {"firewall": False}, None),
    ("Linux", UBUNTU, {"ufw": (0, "Status: active\n\nTo  Action  From\n22/tcp  ALLOW  Anywhere\n")},
     {"firewall": True}, "Your port connection is inActive"),
    ("Linux", CENTOS, {"firewall-cmd": (0, "running\n")}, {"firewall": True},
     "Your port connection is inActive"),
    ("Linux", CENTOS, {"firewall-cmd": (252, "not running\n")}, {"firewall": False}, None),
    ("Linux", DEBIAN, {}, {"firewall": False}, None),
    ("Linux", None, {}, {"firewall": False}, None),
    ("Linux", "", {}, {"firewall": False}, None),
    ("Darwin", None, {"/usr/libexec/ApplicationFirewall/socketfilterfw":
                      (0, "Firewall is enabled. (State = 1)\n")}, {"firewall": True},
     "Your firewall is Active"),
    ("Darwin", None, {"/usr/libexec/ApplicationFirewall/socketfilterfw":
                      (0, "Firewall is disabled. (State = 0)\n")}, {"firewall": False}, None),
    ("Haiku", None, {}, {"firewall": False}, None),
])
def test_probe_per_system(seams, caplog, os_name, release, outputs, expected, warning):
    install, calls = seams
    install(os_name, release, outputs)
    got = getCurrentFirewall("10.9.9.9")
    assert got == expected and list(got) == list(expected)
    warnings = [r.getMessage() for r in caplog.records if r.name == "DFU" and r.levelno == logging.WARNING]
    assert warnings[:1] == ([warning] if warning else [])
    for argv, limit in calls:
        assert isinstance(argv, list) and 0 < limit <= 60
    if os_name == "Linux" and release == DEBIAN:
        assert calls == []


def test_linux_prints_what_it_found(seams, capsys):
    install, calls = seams
    install("Linux", UBUNTU, {"ufw": (0, "Status: inactive\n")})
    getCurrentFirewall()
    out = capsys.readouterr().out
    assert "ID: ubuntu\nPretty Name: Ubuntu 24.04 LTS\n" in out
    assert "Linux firewall result: Status: inactive\n" in out
    assert calls[0][0] == ["ufw", "status"]


@pytest.mark.parametrize("outputs", [
    {"ufw": None},                 # not installed
    {"ufw": (1, "ERROR: You need to be root to run this script\n")},
    {"ufw": (0, "", True)},        # ran past its time limit
])
def test_queries_that_cannot_tell_raise(seams, outputs):
    install, _ = seams
    install("Linux", UBUNTU, outputs)
    with pytest.raises(OSError):
        getCurrentFirewall()


def test_os_release_reader():
    text = '# comment=ignored\nNAME="Ubuntu"\n  ID = ubuntu  \nVERSION_ID=\'24.04\'\nno equals\n'
    assert _native._dfu_parse_os_release(text) == {"NAME": "Ubuntu", "ID": "ubuntu", "VERSION_ID": "24.04"}


def test_real_runner_on_this_host():
    # The real probe on this machine runs only fixed argv lists with a time limit; it
    # may not know the distribution, and it may raise when a query cannot run.
    try:
        got = getCurrentFirewall()
    except OSError:
        return
    assert set(got) <= {"firewall", "private", "public"}
