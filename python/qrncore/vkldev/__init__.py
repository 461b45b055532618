"""Device drivers and their tables."""
