// Speed of the whole compile (parse, semantic actions and fusing) of the
// script compiler against Lua's own compiler (luaL_loadbuffer) on the same
// amount of equivalent source, and the cost of building the parse table and
// of loading it from the cache file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/parsetable.h"
#include "platform/os/system.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Must divide evenly by kLinesPerFunction: 10000 / 8 gives 1250 functions of 8 lines each. The
// rates count these lines alone; the closing main adds 1253 more to the script and to the Lua
// source alike, so the ratio between the two is not skewed.
constexpr int kLines = 10000;
constexpr int kLinesPerFunction = 8;

// Line for line the same program as LuaSource. An edit to a function here needs its twin there,
// and kLinesPerFunction must follow if the line count changes, or the lines per second are wrong.
std::u16string ScriptSource() {
  std::u16string s;
  for (int f = 0; f < kLines / kLinesPerFunction; ++f) {
    std::u16string n;
    for (char ch : std::to_string(f)) n.push_back(static_cast<char16_t>(ch));
    s += u"int f" + n + u"(int a, double b) {\n";
    s += u"  int x = a * 2 + 1;\n";
    s += u"  double y = b / 3.5 - x;\n";
    s += u"  if (x > 10 && y < 2.0) { x = x - 1; } else { y = y + 1.0; }\n";
    s += u"  for (int i = 0; i < 10; i++) { x = x + i; }\n";
    s += u"  while (x > 0) { x = x - 3; }\n";
    s += u"  return x;\n";
    s += u"}\n";
  }
  // A main calling every function, as a host's program would.
  s += u"int64 out;\nvoid main() {\n";
  // Same bound as the loop above, so each call meets a defined function; f = 7 gives "out = out +
  // f7(7, 1.5);".
  for (int f = 0; f < kLines / kLinesPerFunction; ++f) {
    std::u16string n;
    for (char ch : std::to_string(f)) n.push_back(static_cast<char16_t>(ch));
    s += u"  out = out + f" + n + u"(" + n + u", 1.5);\n";
  }
  s += u"}\n";
  return s;
}

std::string LuaSource() {
  std::string s;
  for (int f = 0; f < kLines / kLinesPerFunction; ++f) {
    std::string n = std::to_string(f);
    s += "function f" + n + "(a, b)\n";
    s += "  local x = a * 2 + 1\n";
    s += "  local y = b / 3.5 - x\n";
    s += "  if x > 10 and y < 2.0 then x = x - 1 else y = y + 1.0 end\n";
    // Lua's upper bound is inclusive, so 0, 9 makes the same ten passes as i < 10 in the script.
    s += "  for i = 0, 9 do x = x + i end\n";
    s += "  while x > 0 do x = x - 3 end\n";
    s += "  return x\n";
    s += "end\n";
  }
  s += "out = 0\nfunction main()\n";
  for (int f = 0; f < kLines / kLinesPerFunction; ++f) {
    std::string n = std::to_string(f);
    s += "  out = out + f" + n + "(" + n + ", 1.5)\n";
  }
  s += "end\n";
  return s;
}

// One path for the compiler, the cache benchmark and the cleanup in main, which removes the file
// at the end.
std::string TempTablePath() {
  return (std::filesystem::temp_directory_path() / "vorn_bench_DBCAysTable.wat").string();
}

// Converts char by char without decoding, which is right for ASCII text only.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Built on the first call and kept for the whole run. BM_CompileScript calls this before its loop,
// so construction stays out of the timing.
qor::CCompiler& Compiler() {
  static qor::CCompiler compiler(Widen(TempTablePath()));
  return compiler;
}

// Lines per second for the ratio main prints; 0 means not measured. The library may call a
// benchmark several times with different iteration counts, and the last call's figure stands.
double g_scriptLinesPerSecond = 0;
double g_luaLinesPerSecond = 0;

double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(os::ClockFrequency()); }

void BM_CompileScript(benchmark::State& state) {
  const std::u16string text = ScriptSource();
  qor::CCompiler& c = Compiler();
  uint64_t ticks = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    uint64_t t0 = os::ClockTicks();
    std::unique_ptr<qor::CCompilerInfo> unit(c.Compile(text.c_str(), nullptr, nullptr, nullptr, qor::START_CALC));
    // Only Compile lies between the two clock reads. The checks below and the freeing of the unit
    // count in the library's own time, but not in the printed ratio.
    ticks += os::ClockTicks() - t0;
    ++runs;
    // A compile can hand back a unit even for a rejected script, so success is judged by the
    // result: no error node, and f0 defined.
    if (dynamic_cast<qor::CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false)) ||
        !unit->FindSelfFuncDefine(u"f0", nullptr)) {
      state.SkipWithError("script did not compile");
      return;
    }
  }
  // For example, 20 runs in 0.5 s give 10000 * 20 / 0.5 = 400000 lines/s.
  g_scriptLinesPerSecond = static_cast<double>(kLines) * static_cast<double>(runs) / Seconds(ticks);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompileScript)->Unit(benchmark::kMillisecond);

void BM_ParseLua(benchmark::State& state) {
  const std::string text = LuaSource();
  lua_State* L = luaL_newstate();
  uint64_t ticks = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    uint64_t t0 = os::ClockTicks();
    // Compiles the chunk without running it, so the state needs no standard libraries opened.
    int rc = luaL_loadbuffer(L, text.data(), text.size(), "bench");
    ticks += os::ClockTicks() - t0;
    ++runs;
    if (rc != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      // Leaves the loop rather than the function, so that lua_close still runs.
      break;
    }
    // Each load pushes the compiled chunk; without the pop the stack would grow with every
    // iteration.
    lua_pop(L, 1);
  }
  lua_close(L);
  if (runs) g_luaLinesPerSecond = static_cast<double>(kLines) * static_cast<double>(runs) / Seconds(ticks);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseLua)->Unit(benchmark::kMillisecond);

void BM_BuildParseTable(benchmark::State& state) {
  for (auto _ : state) {
    qor::CAysTable table = qor::BuildCAysTableFromGrammar(nullptr);
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_BuildParseTable)->Unit(benchmark::kMillisecond);

void BM_LoadParseTableFromCache(benchmark::State& state) {
  std::u16string path = Widen(TempTablePath());
  // Written once before the loop, so only loading is timed. Saving and loading pass the same
  // m_Version.
  qor::SaveCAysTableFile(path, qor::CCompiler::m_Version, qor::BuildCAysTableFromGrammar(nullptr));
  for (auto _ : state) {
    qor::CAysTable table;
    if (!qor::LoadCAysTableFile(path, qor::CCompiler::m_Version, &table)) {
      state.SkipWithError("cache file not loaded");
      return;
    }
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(BM_LoadParseTableFromCache)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both rates are needed: a run filtered to other benchmarks leaves one at 0 and prints no ratio.
  // Above 1, the script compiler is the faster.
  if (g_scriptLinesPerSecond > 0 && g_luaLinesPerSecond > 0) {
    std::printf("script compile: %.0f lines/s\nluaL_loadbuffer: %.0f lines/s\nratio script/lua: %.3f\n",
                g_scriptLinesPerSecond, g_luaLinesPerSecond, g_scriptLinesPerSecond / g_luaLinesPerSecond);
  }
  std::remove(TempTablePath().c_str());
  return 0;
}
