"""DevWavixDuo driver module."""
