// A module as data: its names, the source path of its traceback entries, the
// statements its exec runs, its functions and the constants its function
// bodies use. Module (module.hpp) turns a description into a module.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "constants.hpp"
#include "line.hpp"
#include "ref.hpp"

namespace frame {

class Call;

// A function body: its parameters in order, borrowed; a result, or null with
// an exception set.
using Body = Ref (*)(Call& call, PyObject* const* args) noexcept;

inline constexpr std::size_t kMaxParams = 4;
inline constexpr std::size_t kMaxFunctions = 8;

struct Function {
    const char* name;
    Line def_line;
    std::array<const Name*, kMaxParams> params;  // in order; null after the last
    Body body;

    std::size_t arity() const noexcept {
        std::size_t n = 0;
        while (n < kMaxParams && params[n] != nullptr) ++n;
        return n;
    }
};

// The functions of a module, made from its table, which the compiler checks
// against the number of functions a module binds.
class FunctionTable : public std::span<const Function> {
public:
    template <std::size_t N>
    constexpr FunctionTable(const Function (&functions)[N]) noexcept  // NOLINT(google-explicit-constructor)
        : std::span<const Function>(functions) {
        static_assert(N <= kMaxFunctions, "a module binds at most kMaxFunctions functions");
    }
};

// One of the module's own functions, as a body that calls it names it: its
// place in the module's function table and its body, both read from the
// table by the compiler, so that they cannot disagree.
struct OwnFunction {
    std::size_t index;
    Body body;
};

// Reached only when `body` is not in the table: a call of a function that is
// not constexpr, which stops the compilation there.
void body_not_in_the_function_table() noexcept;

// The OwnFunction of `body` in `functions`, worked out at compile time.
template <std::size_t N>
consteval OwnFunction own(const Function (&functions)[N], Body body) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (functions[i].body == body) return {i, body};
    }
    body_not_in_the_function_table();
    return {N, body};
}

// One statement of the module body that exec runs, with its line.
struct Statement {
    enum class Kind { import_module, import_from, bind_function, dunder_test };

    Kind kind;
    Line line;
    const char* module = nullptr;  // import_module, import_from
    const char* name = nullptr;    // import_from
    const Function* function = nullptr;

    static constexpr Statement import(Line line, const char* module) noexcept {
        return {Kind::import_module, line, module};
    }
    static constexpr Statement from_import(Line line, const char* module, const char* name) noexcept {
        return {Kind::import_from, line, module, name};
    }
    static constexpr Statement def(const Function& function) noexcept {
        return {Kind::bind_function, function.def_line, nullptr, nullptr, &function};
    }
    // `__test__ = {}`
    static constexpr Statement dunder_test(Line line) noexcept { return {Kind::dunder_test, line}; }
};

// An object that exec takes note of once its statements have run: the
// attribute `attribute` of the module bound under `global`, kept in `*slot`
// (a strong reference, never released). Only a plain module's own dict is
// read, and only while it and the namespace hold exact-str keys alone, so
// taking note runs no Python code; when the global is no plain module or
// lacks the attribute, `*slot` stays null. Running out of memory while taking
// note fails exec at the line of the import that bound the global. Fast
// paths compare against these objects by identity.
struct Capture {
    const char* global;     // "csv"
    const char* attribute;  // "writer"
    PyObject** slot;
};

struct Description {
    const char* full_name;    // "tessilon.analysis.multicore"
    const char* short_name;   // "multicore"
    const char* source_path;  // file name of the traceback entries
    Constants& constants;
    FunctionTable functions;
    std::span<const Statement> statements;
    std::span<const Capture> captures = {};
};

}  // namespace frame
