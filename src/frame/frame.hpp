// The extension module frame both modules stand on: everything a module does
// that is not its function bodies. Each concern has a header of its own:
//
//   ref.hpp        Ref, the owner of a strong reference
//   line.hpp       Line, a line of the module's Python reference
//   shortcut.hpp   the one shape of every shortcut, and the switch that turns them off
//   simd.hpp       the vector instruction sets compiled in, and the portable switch
//   constants.hpp  Name, Global, Text, Number, NameTuple: constants made at exec
//   globals.hpp    the module-global lookup and its dict watch (StrKeyDicts too)
//   arguments.hpp  argument parsing of the vectorcall entries
//   traceback.hpp  the traceback entry of a failure
//   description.hpp  a module as data: its functions, statements, captures
//   module.hpp     Module, Call, and the lifecycle: create, exec, the vectorcall entries
//   calls.hpp      the call paths: own function, C function, PyObject_Vectorcall
//   slot_reads.hpp member reads answered from what the last read of the type found
//   ops.hpp        the small operations bodies are written in
//
// A module's source includes this header first of all: it brings Python.h
// before any standard header, as the interpreter requires.
#pragma once

#include "arguments.hpp"
#include "calls.hpp"
#include "constants.hpp"
#include "description.hpp"
#include "globals.hpp"
#include "line.hpp"
#include "module.hpp"
#include "ops.hpp"
#include "ref.hpp"
#include "shortcut.hpp"
#include "simd.hpp"
#include "slot_reads.hpp"
#include "traceback.hpp"
