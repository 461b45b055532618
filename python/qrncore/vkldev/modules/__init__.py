"""Shared models of the drivers."""
