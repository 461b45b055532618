"""RIS_pattern_synth driver module."""
