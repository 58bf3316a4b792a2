// The one shape of every shortcut.
//
// A shortcut is a function `try_<operation>` that sits beside the general path
// of the same operation, which is written once. It returns `not_taken` when its
// guard does not hold; otherwise it answers exactly as the general path would,
// failures included (a null Ref or -1, with an exception set):
//
//     if (auto answer = try_lookup(d, key)) return std::move(*answer);
//     return lookup(d, key);
//
// Its first line is the switch, `if constexpr (!shortcuts) return not_taken;`:
// a build with TESSILON_NO_SHORTCUTS=ON takes none of them, so that the whole
// suite runs on the general paths alone and proves them against the shortcuts.
//
// The switch stands in a few places besides, each the set-up of shortcuts
// that a `try_` function takes later, turned off with them so that the
// shortcut-free build does not even prepare them:
//
//   globals.cpp      Globals::watch: no dict watch, so no lookup is cached
//   globals.cpp      StrKeyDicts::watch: no dict is watched, none is a str-key dict
//   globals.hpp      StrKeyDicts::contains: answers no, whatever was watched
//   core_tables.hpp  CoreId: the 64-bit value of a core id is not worked out
//   core_tables.hpp  Totals: no totals are held, the dict is used from the start
//   core_tables.hpp  Cores::make: the members' values are not noted
#pragma once

#include <Python.h>

#include <optional>

namespace frame {

#ifdef TESSILON_NO_SHORTCUTS
inline constexpr bool shortcuts = false;
#else
inline constexpr bool shortcuts = true;
#endif

template <class T>
using Shortcut = std::optional<T>;
inline constexpr std::nullopt_t not_taken = std::nullopt;

}  // namespace frame
