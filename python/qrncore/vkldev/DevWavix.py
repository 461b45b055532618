"""DevWavix driver module."""
