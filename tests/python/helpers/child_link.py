"""A connection written in Python, as source for the child programs of the exit tests (each
a fresh interpreter that runs a script): pasted into a script after `threading` and `time`
are imported."""

LINK = '''
from qrncore.VKLCommService import DevConnection, _TCPConn

class Link(DevConnection):
    """A connection written in Python to the simulated box `box`. Each command first runs
    `before` when set; once `slow` is set it sleeps `delay` s, `inside` telling that a thread
    is in that sleep; then it raises `error` or answers `reply()` when either is set, else
    it goes on to the box."""
    def __init__(self, box):
        super().__init__()
        self.box = box  # lives as long as its link
        self.inner = _TCPConn(box.address, 5025)
        self.before, self.slow, self.delay, self.inside = None, False, 2, threading.Event()
        self.error, self.reply = None, None
    def initConnection(self):
        return self.inner.initConnection()
    def getConnAvailable(self):
        return self.inner.getConnAvailable()
    def setConnTimeout(self, timeout):
        self.inner.setConnTimeout(timeout)
    def sendCmd(self, cmd, rsp_type=None, user_delay=0.01):
        if self.before:
            self.before()
        if self.slow:
            self.inside.set()
            time.sleep(self.delay)
        if self.error:
            raise self.error
        if self.reply:
            return self.reply()
        return self.inner.sendCmd(cmd, rsp_type, user_delay)
    def closeConnection(self):
        return self.inner.closeConnection()
'''
