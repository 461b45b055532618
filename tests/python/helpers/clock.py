"""A wait's sleep and monotonic clock for the drivers' test seams."""


class Clock:
    """Sleeping moves the clock and is recorded; nothing waits."""

    def __init__(self, now=50.0):
        self.now = now
        self.sleeps = []

    def sleep(self, s):
        self.sleeps.append(s)
        self.now += s

    def clock(self):
        return self.now
