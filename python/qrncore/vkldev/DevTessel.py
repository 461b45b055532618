"""DevTessel driver module."""
