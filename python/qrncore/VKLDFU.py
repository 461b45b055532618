"""Firmware update."""
