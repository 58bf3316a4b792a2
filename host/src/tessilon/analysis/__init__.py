"""Analyses of a normalised build model."""
