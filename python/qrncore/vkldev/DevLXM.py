"""DevLXM driver module."""
