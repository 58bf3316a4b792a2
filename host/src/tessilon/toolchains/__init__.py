"""Toolchain-neutral build models and the helpers that fill them."""
