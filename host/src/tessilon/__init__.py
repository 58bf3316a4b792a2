"""tessilon: how a firmware image uses the memories of its embedded target.

This is the host package stand-in: the pure-Python layer that the native
modules ``tessilon.analysis.multicore`` (per-core summary of a build model)
and ``tessilon.outputs.rowcaster`` (CSV report) import. The native modules
come from their own distribution and install into these package folders.
"""
