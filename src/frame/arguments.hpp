// Argument parsing of a module function's vectorcall entry: every parameter
// required, by position or by keyword, with the interpreter's own wording for
// every argument error.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "constants.hpp"
#include "shortcut.hpp"

namespace frame {

// The vector itself, when it holds exactly the parameters in order: that is
// what the body reads, with nothing to copy.
[[nodiscard]] inline Shortcut<PyObject* const*> try_exact_positional(PyObject* const* args, std::size_t nargs,
                                                                     PyObject* kwnames,
                                                                     std::size_t arity) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if ((kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs != arity) return not_taken;
    return args;
}

// Fills `out` with the parameters of function `name` in order (borrowed) from
// `nargs` positional arguments and the keyword arguments after them, or fails
// with a TypeError.
[[nodiscard]] bool parse_arguments(const char* name, std::span<const Name* const> params,
                                   PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                                   PyObject** out) noexcept;

}  // namespace frame
