// A line of a module's Python reference, as its traceback entry names it.
#pragma once

namespace frame {

// A type of its own, so that a line cannot be swapped with a count, an index or
// another kind of number: Line{48}, or better a named constant of the module's table.
enum class Line : int {};

}  // namespace frame
