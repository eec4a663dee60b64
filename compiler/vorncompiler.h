// The library's one script compiler, shared by every database of the
// process. Hosts register native functions, calculator factories, views,
// records and models through it.
#pragma once

#include "compiler/compiler.h"

namespace qor {

extern VORN_API CCompiler g_Compiler;

}  // namespace qor
