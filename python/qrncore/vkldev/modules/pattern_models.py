"""Fast beam switching pattern models."""
