"""Logging configuration."""

from ._native import VKLLogging

__all__ = ["VKLLogging"]
