"""Logging configuration."""

import logging

from ._native import VKLLogging, _log_text

__all__ = ["VKLLogging"]


class _Formatter(logging.Formatter):
    """The library's own handlers format with this: text that was not UTF-8 (a lone
    surrogate) anywhere in a line is written escaped, as \\xff, so that a strict stream
    still takes the line."""

    def format(self, record):
        return _log_text(super().format(record))
