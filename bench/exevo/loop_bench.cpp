// A loop summing i * 2 + 1 over 10,000,000 iterations, run as a hand-built
// node tree (the tree the compiler makes for the script below), as the same
// tree after exevo::FuseTree, and by the Lua 5.4 interpreter; prints the
// times and the ratios.
//
//   int64 main() { int64 s; int i; s = 0; i = 0;
//                  while (i < 10000000) { s = s + i * 2 + 1; i++; } return s; }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "platform/exevo/exevo.h"
#include "platform/os/system.h"

namespace {

constexpr int64_t kIterations = 10000000;
constexpr int kRounds = 5;

CExeNode* Var(int32_t offset) { return new CVarOffsetExeNode(new CConstExeNode_Int(offset), false); }

// Locals: s (int64) at 0, i (int) at 8; frame of 12 bytes.
CSentencesExeNode* BuildMainBody() {
  auto* body = new CSentencesExeNode(8);
  body->AddChild(new CStackPushExeNode(12));                                                       // 0
  body->AddChild(new CSetPointerValueExeNode_Int64(Var(0), new CConstExeNode_Int64(0)));          // 1
  body->AddChild(new CSetPointerValueExeNode_Int(Var(8), new CConstExeNode_Int64(0)));            // 2
  body->AddChild(new CFalseJmpExeNode(                                                              // 3 -> 7
      3, new CLessThanExeNode_Int64(new CGetPointerValueExeNode_Int(Var(8)), new CConstExeNode_Int64(kIterations))));
  body->AddChild(new CSetPointerValueExeNode_Int64(                                                 // 4
      Var(0), new CAddExeNode_Int64(
                  new CAddExeNode_Int64(new CGetPointerValueExeNode_Int64(Var(0)),
                                        new CMulExeNode_Int64(new CGetPointerValueExeNode_Int(Var(8)),
                                                              new CConstExeNode_Int64(2))),
                  new CConstExeNode_Int64(1))));
  body->AddChild(new CPostIncPointerValueExeNode_Int(Var(8), 1));                                  // 5
  body->AddChild(new CJmpExeNode(-4));                                                              // 6 -> 3
  body->AddChild(new CReturnExeNode(0, new CSetReturnExeNode_Int64(new CGetPointerValueExeNode_Int64(Var(0)))));  // 7
  return body;
}

double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(os::ClockFrequency()); }

double BestOf(double (*run)(void*, int64_t*), void* arg, int64_t* result) {
  double best = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const double t = run(arg, result);
    if (t < best) best = t;
  }
  return best;
}

double RunTree(void* arg, int64_t* result) {
  auto* call = static_cast<CExeNode*>(arg);
  CExeNodeRuntimeInfo info;
  info.BeginRun(0);
  const uint64_t t0 = os::ClockTicks();
  *result = call->GetInt64(&info);
  const uint64_t t1 = os::ClockTicks();
  benchmark::DoNotOptimize(*result);
  info.EndRun();
  return Seconds(t1 - t0);
}

struct LuaScript {
  lua_State* state;
  const char* text;
};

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
  lua_pop(script->state, 1);
  return Seconds(t1 - t0);
}

}  // namespace

int main() {
  std::unique_ptr<CSentencesExeNode> body(BuildMainBody());
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int64(body.get(), nullptr));
  std::unique_ptr<CSentencesExeNode> fusedBody(BuildMainBody());
  const int32_t fusedPlaces = exevo::FuseTree(fusedBody.get());
  std::unique_ptr<CExeNode> fusedCall(new CDefaultFuncCallExeNode_Int64(fusedBody.get(), nullptr));

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  LuaScript whileLoop{L,
                      "local s, i = 0, 0\n"
                      "while i < 10000000 do s = s + i * 2 + 1; i = i + 1 end\n"
                      "return s\n"};
  LuaScript forLoop{L,
                    "local s = 0\n"
                    "for i = 0, 10000000 - 1 do s = s + i * 2 + 1 end\n"
                    "return s\n"};

  int64_t treeSum = 0, fusedSum = 0, luaWhileSum = 0, luaForSum = 0;
  const double tree = BestOf(&RunTree, call.get(), &treeSum);
  const double fused = BestOf(&RunTree, fusedCall.get(), &fusedSum);
  const double luaWhile = BestOf(&RunLua, &whileLoop, &luaWhileSum);
  const double luaFor = BestOf(&RunLua, &forLoop, &luaForSum);
  lua_close(L);

  std::printf("loop of %lld iterations, best of %d runs\n", static_cast<long long>(kIterations), kRounds);
  std::printf("  node tree        %8.3f ms  (sum %lld)\n", tree * 1e3, static_cast<long long>(treeSum));
  std::printf("  fused tree       %8.3f ms  (sum %lld, %d places fused)\n", fused * 1e3,
              static_cast<long long>(fusedSum), fusedPlaces);
  std::printf("  Lua 5.4 while    %8.3f ms  (sum %lld)\n", luaWhile * 1e3, static_cast<long long>(luaWhileSum));
  std::printf("  Lua 5.4 for      %8.3f ms  (sum %lld)\n", luaFor * 1e3, static_cast<long long>(luaForSum));
  std::printf("  ratio tree / Lua while = %.2f, tree / Lua for = %.2f\n", tree / luaWhile, tree / luaFor);
  std::printf("  ratio fused / Lua while = %.2f, fused / Lua for = %.2f\n", fused / luaWhile, fused / luaFor);
  const bool same = treeSum == luaWhileSum && treeSum == luaForSum && fusedSum == treeSum;
  if (!same) std::printf("  sums differ\n");
  return same ? 0 : 1;
}
