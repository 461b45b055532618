"""Table database client."""

from .._native import DBQueryer  # noqa: F401
