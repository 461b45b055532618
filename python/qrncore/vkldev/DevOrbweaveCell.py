"""DevOrbweaveCell driver module."""
