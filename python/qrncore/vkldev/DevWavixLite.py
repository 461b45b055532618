"""DevWavixLite driver module."""
