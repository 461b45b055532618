"""Limits of the dual-polarisation beamformer."""
