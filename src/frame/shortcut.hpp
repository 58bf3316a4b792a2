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
// A build with TESSILON_NO_SHORTCUTS=ON takes none of them, so that the whole
// suite runs on the general paths alone and proves them against the shortcuts.
#pragma once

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
