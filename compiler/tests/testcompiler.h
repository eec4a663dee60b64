// One compiler shared by the tests of a binary; its cache file lives in a
// temporary folder, never beside the test executable.
#pragma once

#include <memory>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "tests/testutil/tempdir.h"

namespace qor::testing {

inline CCompiler& SharedCompiler() {
  static vorntest::TempDir dir;
  static CCompiler compiler(dir.wfile("DBCAysTable.wat"));
  return compiler;
}

using UnitPtr = std::unique_ptr<CCompilerInfo>;

inline const CNonterminalInfo_Error* ErrorOf(CCompilerInfo* unit) {
  return dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false));
}

}  // namespace qor::testing
