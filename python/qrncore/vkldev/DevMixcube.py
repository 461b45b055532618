"""DevMixcube driver module."""
