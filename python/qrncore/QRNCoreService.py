"""The service facade."""
