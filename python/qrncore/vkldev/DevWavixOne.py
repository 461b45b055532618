"""DevWavixOne driver module."""
