"""BeamSetManager driver module."""
