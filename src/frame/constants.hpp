// The constants of a module's function bodies, made once at exec.
//
// Each kind has a type of its own, so that a text cannot stand where an
// attribute name is meant and a module-level name always goes through the
// lookup: Name (an interned identifier: attribute, parameter, keyword and key
// names), Global (a module-level name, resolved at each use, with the cache of
// that lookup), Text (a plain str), Number (an int or a float) and NameTuple (a
// tuple of Names, such as the keyword names of a call). No kind converts to
// PyObject* by itself; `.get()` gives the object, borrowed, as constants live
// as long as the process. Each adds itself to its module's table when it is
// defined, so a module spells each one once:
//
//     namespace name { Name items{constants, "items"}; }
//     namespace global { Global csv{constants, "csv"}; }
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>

#include "globals.hpp"

namespace frame {

class Constant;

// The constants of one module, made by its exec.
class Constants {
public:
    constexpr Constants() noexcept = default;
    [[nodiscard]] bool make() noexcept;

private:
    friend class Constant;
    Constant* first_ = nullptr;
};

class Name;

// What every kind shares: its place in the table and the object exec made.
class Constant {
public:
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return obj_; }

protected:
    enum class Kind { identifier, text, integer, real, tuple };
    static constexpr std::size_t kMaxItems = 4;

    Constant(Constants& table, Kind kind) noexcept : kind_(kind), next_(std::exchange(table.first_, this)) {}
    ~Constant() = default;

    const char* text_ = nullptr;
    long integer_ = 0;
    double real_ = 0.0;
    std::array<const Name*, kMaxItems> items_ = {};

private:
    friend class Constants;
    [[nodiscard]] bool make() const noexcept;

    Kind kind_;
    Constant* next_;
    mutable PyObject* obj_ = nullptr;
};

// An interned identifier, hashed at exec.
class Name : public Constant {
public:
    Name(Constants& table, const char* text) noexcept : Constant(table, Kind::identifier) { text_ = text; }
    const char* text() const noexcept { return text_; }
};

// A module-level name: looked up in the module namespace, then in the builtins,
// at each use (Call::global), keeping the lookup's last answer.
class Global : public Constant {
public:
    Global(Constants& table, const char* text) noexcept : Constant(table, Kind::identifier) { text_ = text; }
    const char* text() const noexcept { return text_; }
    LookupCache& cache() const noexcept { return cache_; }

private:
    mutable LookupCache cache_;
};

// A plain str, hashed at exec (texts serve as dict keys and set members).
class Text : public Constant {
public:
    Text(Constants& table, const char* text) noexcept : Constant(table, Kind::text) { text_ = text; }
};

// An int or a float.
class Number : public Constant {
public:
    Number(Constants& table, long value) noexcept : Constant(table, Kind::integer) { integer_ = value; }
    Number(Constants& table, int value) noexcept : Number(table, static_cast<long>(value)) {}
    Number(Constants& table, double value) noexcept : Constant(table, Kind::real) { real_ = value; }
};

// A tuple of Names, such as the keyword names of a call.
class NameTuple : public Constant {
public:
    NameTuple(Constants& table, std::array<const Name*, kMaxItems> items) noexcept
        : Constant(table, Kind::tuple) {
        items_ = items;
    }
};

}  // namespace frame
