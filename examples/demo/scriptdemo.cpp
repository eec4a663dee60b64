// Compiles and runs a small script program.
#include "examples/demo/scriptdemo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/runtimeinfo.h"

namespace demo {

bool ScriptTour() {
  const char16_t text[] =
      u"int64 out; int64 base = 10;\n"
      u"int64 fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
      u"int64 sum(int n) { int64 s = 0; for (int i = 1; i <= n; i++) s = s + i; return s; }\n"
      u"void main() { out = fib(20) * base + sum(100); }\n";
  const std::u16string table = (std::filesystem::temp_directory_path() / "vorn_demo_DBCAysTable.wat").u16string();
  qor::CCompiler compiler(table.c_str());
  std::unique_ptr<qor::CCompilerInfo> unit(compiler.Compile(text, nullptr, nullptr, nullptr, qor::START_CALC));
  // Each lookup passes a null on to the next, so the single test of start covers a failed compile
  // and a missing start function.
  qor::CNonterminalInfo* value = unit ? unit->GetNonterminalInfo(false) : nullptr;
  CExeNode* node = value ? value->GetExeNode(false) : nullptr;
  // The tag is compared before the static_cast, which checks nothing itself.
  auto* program = node && node->GetClassTag() == ExeNodeClass::Program ? static_cast<CProgramExeNode*>(node) : nullptr;
  CExeNode* start = program ? program->GetStartFunc() : nullptr;
  if (!start) {
    std::printf("script: did not compile\n");
    return false;
  }
  CExeNodeRuntimeInfo info;
  // The run gets room for the unit's globals before Execute, since the script keeps out and base
  // there.
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  start->Execute(&info);  // the start list: globals, then main
  int64_t out = 0;
  // The global is copied out by its offset before EndRun ends the run that holds it.
  std::memcpy(&out, info.SlotAddress(unit->FindVarDefine(u"out")->m_Offset, true), sizeof out);
  info.EndRun();
  std::printf("script: fib(20) * 10 + sum(1..100) = %lld\n", static_cast<long long>(out));
  // fib(20) is 6765 and the sum of 1 to 100 is 5050, so out must be 72700.
  return out == 6765 * 10 + 5050;
}

}  // namespace demo
