// The vector instruction sets that architecture-specific code may use,
// chosen at compile time.
//
// Such code sits beside the portable form of the same operation, which is
// written once in plain C++ and is what every other target compiles:
//
//     #if FRAME_SSE2
//         ... the scan with SSE2 ...
//     #else
//         ... the plain loop ...
//     #endif
//
// A build with TESSILON_PORTABLE=ON takes the portable forms on every
// target, so that the suite run against it proves them on this machine too.
// The portable forms assume nothing of the target beyond C++20: not the
// signedness of char, not an alignment beyond the types' own, not a page size.
#pragma once

#if defined(__SSE2__) && !defined(TESSILON_PORTABLE)
#define FRAME_SSE2 1
#else
#define FRAME_SSE2 0
#endif

#if defined(__ARM_NEON) && !defined(TESSILON_PORTABLE)
#define FRAME_NEON 1
#else
#define FRAME_NEON 0
#endif

namespace frame {

// No architecture-specific form is compiled in.
inline constexpr bool portable_only = !FRAME_SSE2 && !FRAME_NEON;

}  // namespace frame
