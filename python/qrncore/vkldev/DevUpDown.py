"""DevUpDown driver module."""
