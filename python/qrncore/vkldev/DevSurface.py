"""DevSurface driver module."""
