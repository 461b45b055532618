"""FastBeamSequencer driver module."""
