"""Device base class, device types and the device-class registry."""
