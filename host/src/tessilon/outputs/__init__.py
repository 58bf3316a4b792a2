"""Renderers and writers of analysis reports."""
