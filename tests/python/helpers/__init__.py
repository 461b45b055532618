"""What several test folders share: test drivers, the simulated box's driver classes and
kit records. Fixtures built on them are in the conftest.py files."""
