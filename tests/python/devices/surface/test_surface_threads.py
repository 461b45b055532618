"""Threads on surface controllers: one operation holds its controller for its whole command
sequence (select a module, then send its pattern), so concurrent operations on one
controller run one after the other; operations on different controllers do not wait for
each other."""

import threading
import time

from qrncore.QRNCoreService import QRNCoreService
from qrncore.sim import SurfaceController, TcpReply
from qrncore.VKLPublic import RetCode

from helpers.surface import CONTROLLER, SN, fe_info, module

ROUNDS = 200


def run_threads(*targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)


def wait_for(predicate):
    for _ in range(1000):  # 10 s at most
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError("the simulated controller did not get there")


def pattern_commands(surface):
    return [c for c in surface.commands if c.startswith("SET_PATTERN ")]


def test_concurrent_patterns_reach_the_module_selected_for_them(start, surface, svc):
    surface.set_fe_info(fe_info(m1=module(), m2=module()))
    start()
    patterns = {1: [[1, 0] * 16] * 32, 2: [[0, 1] * 16] * 32}
    # Each module's pattern command as one call alone sends it.
    sent = {}
    for port, p in patterns.items():
        surface.clear_commands()
        assert svc.setRISPattern(SN, {port: p}).RetCode is RetCode.OK
        [sent[port]] = pattern_commands(surface)
    surface.clear_commands()

    results = []

    def writer(port):
        def run():
            for _ in range(ROUNDS):
                results.append(svc.setRISPattern(SN, {port: patterns[port]}).RetCode)
        return run

    run_threads(writer(1), writer(2))
    assert results == [RetCode.OK] * (2 * ROUNDS)
    selected, wrong = None, []
    for c in surface.commands:
        if c.startswith("SET_RIS_CHANNEL"):
            selected = int(c.split()[1])
        elif c.startswith("SET_PATTERN ") and c != sent[selected]:
            wrong.append(selected)
    assert wrong == []
    assert len(pattern_commands(surface)) == 2 * ROUNDS


def test_controllers_do_not_wait_for_each_other(workdir, no_logging_setup, scanners):
    with SurfaceController(sn="RIS-SLOW") as slow, SurfaceController(sn="RIS-FAST") as fast:
        for s in (slow, fast):
            s.set_fe_info(fe_info(m1=module()))
        svc = QRNCoreService()
        try:
            for s in (slow, fast):
                assert svc.initDev(s.sn, s.address, CONTROLLER).RetCode is RetCode.OK
            svc._QRNCoreService__deviceList["RIS-SLOW"].connection.setConnTimeout(30)
            slow.set_fault("GET_RIS_CHANNEL", TcpReply.text("1").with_delay(3.0))
            slow.clear_commands()
            out = {}
            waiting = threading.Thread(
                target=lambda: out.setdefault("slow", svc.getPort("RIS-SLOW")))
            waiting.start()
            wait_for(lambda: "GET_RIS_CHANNEL" in slow.commands)
            # A second caller on the held controller waits without keeping other threads
            # out of Python.
            queued = threading.Thread(
                target=lambda: out.setdefault("queued", svc.selectPort("RIS-SLOW", 1)))
            queued.start()
            assert svc.getPort("RIS-FAST").RetCode is RetCode.OK
            assert waiting.is_alive()  # the slow controller has not answered yet
            waiting.join(30)
            queued.join(30)
            assert out["slow"].RetCode is RetCode.OK and out["queued"].RetCode is RetCode.OK
            assert slow.commands == ["GET_RIS_CHANNEL", "SET_RIS_CHANNEL 1"]
        finally:
            svc.DeInitDev("RIS-SLOW")
            svc.DeInitDev("RIS-FAST")
