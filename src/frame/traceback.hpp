// Traceback entries: the one entry a native function adds to a failure that
// leaves it, naming the module's source path and the line of the failing step.
#pragma once

#include <Python.h>

#include "line.hpp"

namespace frame {

// Where the entries of one module point.
struct EntryPlace {
    const char* source_path;  // "src/tessilon/analysis/multicore"
    const char* full_name;    // "tessilon.analysis.multicore"
    PyObject* globals;        // the module namespace, which exec binds before anything can fail
};

// Adds an entry to the pending exception: "<full name>.<function>", or
// "init <full name>" when `function` is null (exec). Should making the entry
// fail, the pending exception stands without it.
void add_traceback_entry(const EntryPlace& place, const char* function, Line line) noexcept;

}  // namespace frame
