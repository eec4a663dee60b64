// A loop summing i * 2 + 1 over 10,000,000 iterations, in its while and for
// forms, and a recursive fib(30): whole programs compiled (actions and
// fusing) by the script compiler and run as a host runs them (the start
// list, which calls main), unfused and fused, next to the same scripts in
// the Lua 5.4 interpreter; prints the times and the ratios and checks that
// every result agrees.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "platform/exevo/exevo.h"
#include "platform/os/system.h"

namespace {

// Used just for the printed heading: the script texts and the Lua chunks spell out 10000000
// themselves, so a new count has to be changed in each of them too.
constexpr int64_t kIterations = 10000000;
constexpr int kRounds = 5;

// Each program leaves its result in the global out.
const char16_t kWhileScript[] =
    u"int64 out; void main() { int64 s; int i; s = 0; i = 0; while (i < 10000000) { s = s + i * 2 + 1; i++; }"
    u" out = s; }";
// The terms i * 2 + 1 for i = 0 .. n - 1 add up to n * n, here 10^14. That is past 32 bits, hence
// the int64 s, while i * 2 itself stays below 20,000,000 and fits an int.
const char16_t kForScript[] =
    u"int64 out; void main() { int64 s = 0; for (int i = 0; i < 10000000; i++) s = s + i * 2 + 1; out = s; }";
const char16_t kFibScript[] =
    u"int64 out; int64 fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } void main() { out = fib(30); }";

// A compiled program.
struct Compiled {
  // start is reached through unit and RunTree uses both, so the two travel together and unit is
  // held for as long as the program is run.
  std::unique_ptr<qor::CCompilerInfo> unit;
  CSentencesExeNode* start = nullptr;
  int32_t out = 0;
};

// Sets the fuse switch before compiling, on each call, because one compiler serves all six
// programs and would otherwise keep the setting of the program before. A script that yields no
// program node or no start function ends the process with code 2, so callers get a runnable
// program.
Compiled CompileMain(qor::CCompiler& compiler, const char16_t* text, bool fuse) {
  compiler.SetFuseTrees(fuse);
  Compiled c;
  c.unit.reset(compiler.Compile(text, nullptr, nullptr, nullptr, qor::START_CALC));
  qor::CNonterminalInfo* value = c.unit->GetNonterminalInfo(false);
  auto* program = value ? dynamic_cast<CProgramExeNode*>(value->GetExeNode(false)) : nullptr;
  if (!program || !program->GetStartFunc()) {
    std::fprintf(stderr, "the script did not compile\n");
    std::exit(2);
  }
  c.start = program->GetStartFunc();
  // The place of the global out, kept so that RunTree can fetch the result without a lookup by
  // name.
  c.out = c.unit->FindVarDefine(u"out")->m_Offset;
  return c;
}

double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(os::ClockFrequency()); }

// Keeps the shortest of kRounds runs, the one least disturbed by other load. The 1e30 start loses
// to any real time. Each round overwrites result, so main checks the value of the last round.
double BestOf(double (*run)(void*, int64_t*), void* arg, int64_t* result) {
  double best = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const double t = run(arg, result);
    if (t < best) best = t;
  }
  return best;
}

// Gives each run a fresh runtime sized for the program's globals, so no value is carried from one
// round to the next. Just Execute lies between the two clock readings; set-up, reading the result
// and EndRun stay out of the time.
double RunTree(void* arg, int64_t* result) {
  auto* c = static_cast<Compiled*>(arg);
  CExeNodeRuntimeInfo info;
  info.BeginRun(static_cast<int32_t>(c->unit->GlobalSize()));
  const uint64_t t0 = os::ClockTicks();
  c->start->Execute(&info);
  const uint64_t t1 = os::ClockTicks();
  // Copies the 8 bytes of out from its slot while the run is still open, before EndRun.
  std::memcpy(result, info.SlotAddress(c->out, true), sizeof *result);
  benchmark::DoNotOptimize(*result);
  info.EndRun();
  return Seconds(t1 - t0);
}

struct LuaScript {
  lua_State* state;
  const char* text;
};

// Runs one chunk and takes its return value from the top of the stack. luaL_dostring parses and
// runs, so parsing is inside the time. On an error the result is -1, which equals neither 832040
// nor the sum of the loops.
double RunLua(void* arg, int64_t* result) {
  auto* script = static_cast<LuaScript*>(arg);
  const uint64_t t0 = os::ClockTicks();
  if (luaL_dostring(script->state, script->text) != LUA_OK) {
    std::fprintf(stderr, "lua: %s\n", lua_tostring(script->state, -1));
    *result = -1;
    return 0;
  }
  const uint64_t t1 = os::ClockTicks();
  *result = static_cast<int64_t>(lua_tointeger(script->state, -1));
  // Takes the returned number off again, so that the rounds, which share one state, don't pile up
  // values on its stack.
  lua_pop(script->state, 1);
  return Seconds(t1 - t0);
}

}  // namespace

int main() {
  // The parse table is built in memory: the path names no writable folder.
  qor::CCompiler compiler(u"/nonexistent-folder/DBCAysTable.wat");
  Compiled whileTree = CompileMain(compiler, kWhileScript, false);
  Compiled whileFused = CompileMain(compiler, kWhileScript, true);
  Compiled forTree = CompileMain(compiler, kForScript, false);
  Compiled forFused = CompileMain(compiler, kForScript, true);
  Compiled fibTree = CompileMain(compiler, kFibScript, false);
  Compiled fibFused = CompileMain(compiler, kFibScript, true);

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  LuaScript whileLoop{L,
                      "local s, i = 0, 0\n"
                      "while i < 10000000 do s = s + i * 2 + 1; i = i + 1 end\n"
                      "return s\n"};
  // Lua includes the upper limit of a for, so it is written 10000000 - 1 to get the same
  // 10,000,000 passes as i < 10000000.
  LuaScript forLoop{L,
                    "local s = 0\n"
                    "for i = 0, 10000000 - 1 do s = s + i * 2 + 1 end\n"
                    "return s\n"};
  LuaScript fib{L,
                "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
                "return fib(30)\n"};

  // sums holds the four script loops at 0 to 3 and the two Lua loops at 4 and 5; fibs holds
  // script, fused script and Lua.
  int64_t sums[6] = {};
  int64_t fibs[3] = {};
  const double whileTreeT = BestOf(&RunTree, &whileTree, &sums[0]);
  const double whileFusedT = BestOf(&RunTree, &whileFused, &sums[1]);
  const double forTreeT = BestOf(&RunTree, &forTree, &sums[2]);
  const double forFusedT = BestOf(&RunTree, &forFused, &sums[3]);
  const double fibTreeT = BestOf(&RunTree, &fibTree, &fibs[0]);
  const double fibFusedT = BestOf(&RunTree, &fibFused, &fibs[1]);
  const double luaWhile = BestOf(&RunLua, &whileLoop, &sums[4]);
  const double luaFor = BestOf(&RunLua, &forLoop, &sums[5]);
  const double luaFib = BestOf(&RunLua, &fib, &fibs[2]);
  lua_close(L);

  auto line = [](const char* name, double t, int64_t sum) {
    std::printf("  %-22s %8.3f ms  (sum %lld)\n", name, t * 1e3, static_cast<long long>(sum));
  };
  std::printf("loop of %lld iterations, best of %d runs\n", static_cast<long long>(kIterations), kRounds);
  line("while script", whileTreeT, sums[0]);
  line("while script, fused", whileFusedT, sums[1]);
  line("for script", forTreeT, sums[2]);
  line("for script, fused", forFusedT, sums[3]);
  line("Lua 5.4 while", luaWhile, sums[4]);
  line("Lua 5.4 for", luaFor, sums[5]);
  line("fib(30) script", fibTreeT, fibs[0]);
  line("fib(30) script, fused", fibFusedT, fibs[1]);
  line("Lua 5.4 fib(30)", luaFib, fibs[2]);
  // Above 1 the script is faster than Lua.
  std::printf("  speed Lua while / while script = %.2f (fused %.2f)\n", luaWhile / whileTreeT, luaWhile / whileFusedT);
  std::printf("  speed Lua for / for script = %.2f (fused %.2f)\n", luaFor / forTreeT, luaFor / forFusedT);
  std::printf("  speed Lua fib / fib script = %.2f (fused %.2f)\n", luaFib / fibTreeT, luaFib / fibFusedT);
  // The six sums are compared with the first one, the three fib results with the known value of
  // fib(30). The figures are already printed by then; a difference shows in the message and in
  // exit code 1.
  bool same = true;
  for (int64_t sum : sums) same = same && sum == sums[0];
  for (int64_t f : fibs) same = same && f == 832040;
  if (!same) std::printf("  results differ\n");
  return same ? 0 : 1;
}
