"""tessilon: how a firmware image uses the memories of its embedded target.

The native modules are ``tessilon.analysis.multicore`` (per-core summary of a
build model) and ``tessilon.outputs.rowcaster`` (CSV report). The pure-Python
modules beside them are the small host layer those modules import.
"""
