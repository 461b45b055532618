"""DevPowerProbe driver module."""
