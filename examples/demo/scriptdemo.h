// The script compiler's part of the tour.
#pragma once

namespace demo {

// Compiles a small program (globals, a recursive function, main), runs it
// as a host does and prints its result. False when it does not compile or
// gives a wrong result.
bool ScriptTour();

}  // namespace demo
