"""An attribute of the spec that raises fails create, which then holds nothing."""

import _imp
import importlib
import sys

from common import Boom, Request, extension_file, failure

full_name = sys.argv[1]


class ParentRaises(Request):
    @property
    def parent(self):
        raise Boom("parent")


failure(Boom, _imp.create_dynamic, ParentRaises(full_name, extension_file(full_name), loader=None))
module = importlib.import_module(full_name)
assert isinstance(module.__test__, dict)
