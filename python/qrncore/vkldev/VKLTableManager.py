"""Calibration, antenna-kit, delta-frequency and beam pattern tables."""
