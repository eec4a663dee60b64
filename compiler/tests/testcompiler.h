// One compiler shared by the tests of a binary; its cache file lives in a
// temporary folder, never beside the test executable.
#pragma once

#include <memory>
#include <string>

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

// A calculation text compiled, fused or not; texts without a main get an
// empty one, so that they form a program.
inline UnitPtr Compile(const std::u16string& text, bool fuse = true) {
  CCompiler& c = SharedCompiler();
  c.SetFuseTrees(fuse);
  const std::u16string program = text.find(u"main(") == std::u16string::npos ? text + u" void main() { }" : text;
  UnitPtr unit(c.Compile(program.c_str(), nullptr, nullptr, nullptr, START_CALC));
  c.SetFuseTrees(true);
  return unit;
}

inline std::u16string ErrorText(CCompilerInfo* unit) {
  const CNonterminalInfo_Error* e = ErrorOf(unit);
  return e ? e->Message() : u"";
}

}  // namespace qor::testing
