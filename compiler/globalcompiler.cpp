// Constructed when the library loads: loads the parse table from the cache
// file beside the host executable, or builds it (and writes the file when the
// folder can be written).
#include "compiler/vorncompiler.h"

namespace qor {

// Constructed before the library's other globals, so that registrations made
// by their constructors (the built-in functions) find it whatever the order
// in which the objects were linked.
CCompiler g_Compiler __attribute__((init_priority(1000)));

}  // namespace qor
