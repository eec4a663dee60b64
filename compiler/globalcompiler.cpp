// Constructed when the library loads: loads the parse table from the cache
// file beside the host executable, or builds it (and writes the file when the
// folder can be written).
#include "compiler/vorncompiler.h"

namespace qor {

CCompiler g_Compiler;

}  // namespace qor
