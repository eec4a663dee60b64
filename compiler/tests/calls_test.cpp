// Calls: which overload a call means and the messages when none fits, the
// parameter chains and call nodes built, and runs of calling scripts:
// recursion, calls of functions defined later, and natives receiving their
// argument block.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/scripttext.h"
#include "compiler/tests/testcompiler.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/exevo/values.h"

namespace qor {
namespace {

using testing::ErrorOf;
using testing::SharedCompiler;
using testing::UnitPtr;

using testing::Compile;
using testing::ErrorText;

// Several overloads and bare declarations may share the name, so the search goes on until one has
// an exe node. The result is null when none has one, or when that node is not a CSentencesExeNode.
CSentencesExeNode* Body(CCompilerInfo* unit, const char16_t* name) {
  // Passing the last match back in continues with the next older function of that name, so the
  // newest body is the one taken.
  CNonterminalInfo_FuncDefine* f = unit->FindSelfFuncDefine(name, nullptr);
  while (f && !f->GetExeNode(false)) f = unit->FindSelfFuncDefine(name, f);
  return f ? dynamic_cast<CSentencesExeNode*>(f->GetExeNode(false)) : nullptr;
}

// Calls the script function name with int arguments; its result as int64.
int64_t RunScript(CCompilerInfo* unit, const char16_t* name, const std::vector<int32_t>& args) {
  CExeNode* params = nullptr;
  // The chain is built from the last argument to the first because a node takes its successor when
  // it is made. For {3, 4} the node for 4 gets a null next, the node for 3 then points at it, and
  // the call receives the node for 3. No arguments leave params null.
  for (auto it = args.rbegin(); it != args.rend(); ++it) params = new CIntParamExeNode(new CConstExeNode_Int(*it), params);
  CDefaultFuncCallExeNode_Int64 call(Body(unit, name), params);
  CExeNodeRuntimeInfo info;
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  // If the script throws, EndRun is passed over and the exception leaves through the destructors
  // of info and call. The test of the native Record takes that path and counts the live strings
  // again afterwards.
  const int64_t r = call.GetInt64(&info);
  info.EndRun();
  return r;
}

TEST(Resolution, ChoosesOrReportsAsTheRulesSay) {
  struct Case {
    const char16_t* text;
    const char16_t* error;  // empty: compiles
  };
  // Parameter numbers in the messages count from 1. Messages about script functions such as f or g
  // begin with the name, while those expected for BoxInt begin at the parameter.
  const Case cases[] = {
      // int64 variables convert to int and double alike.
      {u"void f(int a) { } void f(double a) { } void h() { int64 n = 1; f(n); }", u"f 函数调用存在歧义"},
      {u"void f(int a) { } void h() { int64 n = 1; f(n); f(1); f(3000000000); }", u""},
      // Arguments are scored from the last: the second is reported.
      {u"int g(int a, int b) { return a; } void h() { g(true, \"x\"); }", u"g 第2个参数不匹配"},
      {u"int g(int a, int b) { return a; } void h() { g(1); }", u"g 参数个数错误"},
      {u"int g(int a, int b) { return a; } void h() { g(); }", u"g 参数个数错误"},
      {u"void h() { k(1); }", u"k 函数不存在"},
      {u"void b(bool c) { } void h() { b(1); }", u"b 第1个参数不匹配"},
      // 0 is a null pointer or handle; 0.0 and 1 are not.
      {u"void p(int* x, body y) { } void h() { p(0, 0); }", u""},
      {u"void p(int* x) { } void h() { p(1); }", u"p 第1个参数不匹配"},
      {u"void p(body y) { } void h() { p(0.0); }", u"p 第1个参数不匹配"},
      {u"void p(void* x) { } void h() { int a; p(&a); }", u""},
      {u"void r(int& x) { } void h() { r(1); }", u"r 第1个参数不匹配"},
      {u"void r(const int& x) { } void h() { r(1); }", u""},
      {u"bool h(body a, body b) { return BoxInt(a, b, 0.5) || ProjectiveBoxInt(a, b, 0.5); }", u""},
      {u"bool h(body a, body b) { return BoxInt(a, b, 1); }", u"第3个参数不匹配"},
      {u"bool h(body a, int b) { return BoxInt(a, b, 1.0); }", u"第2个参数不匹配"},
      {u"bool h(body a, body b) { return BoxInt(a, b); }", u"参数个数错误"},
      {u"fieldview v() { }", u"函数不能返回该类型"},
      // Declared, called, never defined.
      {u"int f(int a); int h() { return f(1); }", u"f 函数没有函数体"},
      {u"int f(int a); int h() { return 1; }", u""},
  };
  for (const Case& c : cases) {
    UnitPtr unit = Compile(c.text);
    EXPECT_EQ(ErrorText(unit.get()), c.error) << std::u16string(c.text).size();
  }
  // Field-script setters are not reached from a plain unit.
  UnitPtr plain = Compile(u"void h() { SetDouble(1.5); }");
  EXPECT_EQ(ErrorText(plain.get()), u"SetDouble 函数不存在");
  // A name far longer than the message buffer is cut, not overrun.
  std::u16string longName(5000, u'q');
  UnitPtr cut = Compile(u"void h() { " + longName + u"(); }");
  EXPECT_EQ(ErrorText(cut.get()).size(), 1023u);
}

TEST(Resolution, ExactOverloadAndConversionsReachTheCallee) {
  UnitPtr unit = Compile(
      u"int64 f(int a) { return 1; } int64 f(double a) { return 2; } int64 k(double d) { return d * 10; }"
      u" int64 h(int n) { int64 m = n; return f(2.5) * 100 + f(n) * 10 + k(m) + f(7); }");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  // For n = 3, f(2.5) takes the double overload (2 * 100), f(n) and f(7) the int one (1 * 10 and
  // 1), and k receives the int64 3 as a double and returns 30: 241 in all.
  EXPECT_EQ(RunScript(unit.get(), u"h", {3}), 2 * 100 + 1 * 10 + 30 + 1);
}

TEST(Runs, RecursionAndCallsBeforeTheDefinition) {
  // The results must not depend on the fuse setting, so the same script runs with it off and on.
  for (bool fuse : {false, true}) {
    // odd and twice are called when only their declarations have been read, so these calls must
    // end up at the bodies given further down.
    UnitPtr unit = Compile(
        u"int64 fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }"
        u" int64 odd(int n); int64 even(int n) { if (n == 0) return 1; return odd(n - 1); }"
        u" int64 odd(int n) { if (n == 0) return 0; return even(n - 1); }"
        u" int64 twice(int n); int64 later(int n) { return twice(n) + 1; }"
        u" int64 twice(int n) { return n * 2; }",
        fuse);
    ASSERT_EQ(ErrorText(unit.get()), u"");
    EXPECT_EQ(RunScript(unit.get(), u"fib", {20}), 6765);
    // even and odd call each other with n - 1, and the one reached at 0 decides: even(10) ends in
    // even(0) = 1, even(7) in odd(0) = 0, odd(7) in even(0) = 1.
    EXPECT_EQ(RunScript(unit.get(), u"even", {10}), 1);
    EXPECT_EQ(RunScript(unit.get(), u"even", {7}), 0);
    EXPECT_EQ(RunScript(unit.get(), u"odd", {7}), 1);
    EXPECT_EQ(RunScript(unit.get(), u"later", {20}), 41);
  }
}

// What the recording native saw: its argument block and the values behind
// the block's pointers.
struct Seen {
  // Layout for Record's parameters: bool at 0, int at 4, int64 at 8, double at 16, then pointers
  // at 24, 32 and 40 for the vector, the string and the structure, 48 bytes in all.
  unsigned char block[48];
  double vector[3];
  std::u16string text;
  unsigned char structure[8];
  bool fail = false;
};
Seen g_seen;

int32_t Record(void* block) {
  auto* b = static_cast<unsigned char*>(block);
  std::memcpy(g_seen.block, b, sizeof g_seen.block);
  void* p;
  std::memcpy(&p, b + 24, 8);
  std::memcpy(g_seen.vector, p, sizeof g_seen.vector);
  exevo::IObject* s;
  std::memcpy(&s, b + 32, 8);
  size_t n = 0;
  const char16_t* t = s ? s->GetText(n) : nullptr;
  g_seen.text.assign(t ? t : u"", n);
  std::memcpy(&p, b + 40, 8);
  std::memcpy(g_seen.structure, p, sizeof g_seen.structure);
  // Thrown after the recording, while the script still holds its strings, so that the failing run
  // has something to release.
  if (g_seen.fail) throw std::runtime_error("native failed");
  return 7;
}

TEST(Runs, NativeGetsItsArgumentBlockAndReferencesComeBack) {
  SharedCompiler().RegisterFunc(u"Record", reinterpret_cast<void*>(&Record));
  const char16_t* text =
      u"struct S { int a; int b; };"
      u" __declspec(dllimport) int Record(bool c, int i, int64 l, double d, const vector3d& v, string s, S st);"
      u" int64 h(int n) { vector3d v; v.X = 1.5; v.Y = -2; v.Z = 8; S st; st.a = 9; st.b = -4;"
      u" string s = \"ab\"; return Record(true, n, 5000000000, 0.5, v, s + \"c\", st); }";
  UnitPtr unit = Compile(text);
  ASSERT_EQ(ErrorText(unit.get()), u"");
  // Counted after compiling, so that strings held by the unit itself are in the counts both before
  // and after the run.
  const int64_t live = CScriptString::LiveCount();
  g_seen = Seen();
  EXPECT_EQ(RunScript(unit.get(), u"h", {-3}), 7);
  // Zeroed because the memcmp takes in the three padding bytes after the bool: the block must hold
  // zeros there too.
  unsigned char expected[24] = {};
  expected[0] = 1;
  const int32_t i = -3;
  const int64_t l = 5000000000;
  const double d = 0.5;
  std::memcpy(expected + 4, &i, 4);
  std::memcpy(expected + 8, &l, 8);
  std::memcpy(expected + 16, &d, 8);
  EXPECT_EQ(std::memcmp(g_seen.block, expected, sizeof expected), 0);
  EXPECT_EQ(std::vector<double>(g_seen.vector, g_seen.vector + 3), (std::vector<double>{1.5, -2, 8}));
  EXPECT_EQ(g_seen.text, u"abc");
  int32_t a, b;
  std::memcpy(&a, g_seen.structure, 4);
  std::memcpy(&b, g_seen.structure + 4, 4);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, -4);
  EXPECT_EQ(CScriptString::LiveCount(), live);
  g_seen.fail = true;
  EXPECT_THROW(RunScript(unit.get(), u"h", {1}), std::runtime_error);
  g_seen.fail = false;
  EXPECT_EQ(CScriptString::LiveCount(), live);
}

TEST(Runs, StructureResultsReachTheirPlace) {
  // The result of make is used in three ways: dropped, as the initial value of t, and as the
  // argument of use. count is read last in the sum, so the expected 3 relies on operands being
  // evaluated from left to right, and on count starting at zero.
  UnitPtr unit = Compile(
      u"struct S { int a; int b; }; int64 count; S make(int n) { S s; s.a = n; s.b = n * 2; count = count + 1; return s; }"
      u" int64 use(S s) { return s.a * 10 + s.b; }"
      u" int64 h(int n) { make(n); S t = make(n + 1); return use(make(n)) * 1000 + t.b * 10 + count; }");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  // make(3) as a statement, t from make(4), use(make(3)) = 36: 36 * 1000 + 8 * 10 + 3.
  EXPECT_EQ(RunScript(unit.get(), u"h", {3}), 36083);
}

TEST(CallNodes, ParameterChainsByKind) {
  UnitPtr unit = Compile(
      u"struct S { int a; }; void take(S s, const S& r, int* p, double d) { } S make() { S s; return s; }"
      u" void h() { S s; int x; take(make(), s, &x, 1); }",
      false);
  ASSERT_EQ(ErrorText(unit.get()), u"");
  CSentencesExeNode* body = Body(unit.get(), u"h");
  ASSERT_NE(body, nullptr);
  CDefaultFuncCallExeNode* call = nullptr;
  // The declarations in h may put other nodes ahead of the call, so the loop looks for the first
  // child that is a call.
  for (int32_t j = 0; j < body->GetChildCount() && !call; ++j) call = dynamic_cast<CDefaultFuncCallExeNode*>(body->GetChild(j));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetTarget(), Body(unit.get(), u"take"));
  // The chain runs in parameter order, and the node class follows the declared parameter type: the
  // int literal 1 passed for the double d must arrive in a CDoubleParamExeNode.
  CParamExeNode* p = call->GetParams();
  auto* byCall = dynamic_cast<CStructParamExeNode*>(p);
  ASSERT_NE(byCall, nullptr);
  EXPECT_NE(dynamic_cast<CParamReturnFuncCallExeNode*>(byCall->GetValue()), nullptr);
  p = p->GetNext();
  EXPECT_NE(dynamic_cast<CPointerParamExeNode*>(p), nullptr);  // the const reference: a copy's address
  p = p->GetNext();
  EXPECT_NE(dynamic_cast<CPointerParamExeNode*>(p), nullptr);
  p = p->GetNext();
  EXPECT_NE(dynamic_cast<CDoubleParamExeNode*>(p), nullptr);
  EXPECT_EQ(p->GetNext(), nullptr);
}

// --- Programs ----------------------------------------------------------------------

UnitPtr CompileProgram(const std::u16string& text, CompilerToken start = START_CALC) {
  // No fuse argument is taken, so the shared compiler's current setting applies; a test that needs
  // another one sets it around the call.
  return UnitPtr(SharedCompiler().Compile(text.c_str(), nullptr, nullptr, nullptr, start));
}

CProgramExeNode* ProgramOf(CCompilerInfo* unit) {
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  return value ? dynamic_cast<CProgramExeNode*>(value->GetExeNode(false)) : nullptr;
}

// Runs the start list; the int64 global named out afterwards.
int64_t RunProgram(CCompilerInfo* unit) {
  CProgramExeNode* program = ProgramOf(unit);
  CExeNodeRuntimeInfo info;
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  program->GetStartFunc()->Execute(&info);
  int64_t out;
  // The script must define a global int64 named out. Its bytes are copied because global storage
  // is rounded to four only, and before EndRun, while the run is still open.
  std::memcpy(&out, info.SlotAddress(unit->FindVarDefine(u"out")->m_Offset, true), 8);
  info.EndRun();
  return out;
}

TEST(Programs, MainIsFoundAndChecked) {
  struct Case {
    CompilerToken start;
    const char16_t* text;
    const char16_t* error;
  };
  // A main without a body is reported as incomplete, not as missing. References, pointers and
  // structures are refused as parameters, even behind a valid one; the last case goes through ten
  // accepted types.
  const Case cases[] = {
      {START_CALC, u"int f() { return 1; }", u"main函数不存在"},
      {START_RESOLVER, u"int64 g;", u"main函数不存在"},
      {START_CALC, u"int main();", u"main函数不完整"},
      {START_TRIGGER, u"struct S { int a; }; S main() { S s; return s; }", u"main函数只能返回基本类型"},
      {START_MACRO, u"int* main() { int* p = 0; return p; }", u"main函数只能返回基本类型"},
      {START_CALC, u"int main(int& a) { return 0; }", u"main函数的参数只能是基本类型"},
      {START_CALC, u"int main(int a, int* p) { return 0; }", u"main函数的参数只能是基本类型"},
      {START_CALC, u"struct S { int a; }; int main(S s) { return 0; }", u"main函数的参数只能是基本类型"},
      {START_CALC, u"int main(bool a, int b, int64 c, double d, vector2d e, vector3d f, box g, string h, body i,"
                   u" coordinates3d j) { return 0; }", u""},
  };
  for (const Case& c : cases) {
    UnitPtr unit = CompileProgram(c.text, c.start);
    EXPECT_EQ(ErrorText(unit.get()), c.error) << std::u16string(c.text).size();
    if (!*c.error) {
      EXPECT_NE(unit->m_MainCall, nullptr);
    }
  }
  // main's defaults: the box is empty (minimum above maximum).
  UnitPtr unit = CompileProgram(u"int64 out; void main(int a, box b) { out = a; if (b.MinPt.X > b.MaxPt.X) out = out + 7; }");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  EXPECT_EQ(RunProgram(unit.get()), 7);
}

TEST(Programs, StartListRunsGlobalsThenMain) {
  for (bool fuse : {false, true}) {
    SharedCompiler().SetFuseTrees(fuse);
    UnitPtr unit = CompileProgram(
        u"int64 out; int64 a = 2; struct S { int x; }; int64 b = a * 10 + 1; string s1 = \"x\"; string s2 = s1 + s1;"
        u" void main() { out = b * 100 + 2; }");
    // Put back before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the changed setting on to later tests.
    SharedCompiler().SetFuseTrees(true);
    ASSERT_EQ(ErrorText(unit.get()), u"");
    CSentencesExeNode* start = ProgramOf(unit.get())->GetStartFunc();
    ASSERT_NE(start, nullptr);
    const int32_t n = start->GetChildCount();
    ASSERT_GE(n, 4);
    // Two string slots: two set-ups first, two releases last.
    EXPECT_NE(dynamic_cast<CInitVORNObjPtrExeNode*>(start->GetChild(0)), nullptr);
    EXPECT_NE(dynamic_cast<CInitVORNObjPtrExeNode*>(start->GetChild(1)), nullptr);
    EXPECT_NE(dynamic_cast<CFreeVORNObjPtrExeNode*>(start->GetChild(n - 2)), nullptr);
    EXPECT_NE(dynamic_cast<CFreeVORNObjPtrExeNode*>(start->GetChild(n - 1)), nullptr);
    // The main call stands just before the releases: main may use the global strings, so their
    // slots must outlive it.
    EXPECT_EQ(start->GetChild(n - 3), unit->m_MainCall);
    const int64_t live = CScriptString::LiveCount();
    // b is 2 * 10 + 1 = 21, and main stores 21 * 100 + 2.
    EXPECT_EQ(RunProgram(unit.get()), 2102);
    EXPECT_EQ(CScriptString::LiveCount(), live);
  }
}

TEST(Programs, ReachableBodiesAreCopiedOnce) {
  UnitPtr unit = CompileProgram(
      u"int64 out; int64 a(int n); int64 b(int n) { if (n == 0) return 0; return a(n - 1); }"
      u" int64 a(int n) { if (n == 0) return 1; return b(n - 1); } int64 unused() { return a(1); }"
      u" void main() { out = a(5) * 10 + a(2) + b(0); }");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  CProgramExeNode* program = ProgramOf(unit.get());
  // The start list, then one copy each of main, a and b; unused is not reached.
  ASSERT_EQ(program->GetChildCount(), 4);
  // a and b call each other and main calls both, yet each body appears once, and as a node
  // separate from the one the unit keeps.
  for (int32_t i = 1; i < 4; ++i) {
    CExeNode* copy = program->GetChild(i);
    EXPECT_NE(copy, Body(unit.get(), u"a"));
    EXPECT_NE(copy, Body(unit.get(), u"b"));
  }
  // a(5) steps down through b(4), a(3), b(2) and a(1) to b(0) = 0, while a(2) goes through b(1) to
  // a(0) = 1.
  EXPECT_EQ(RunProgram(unit.get()), 0 * 10 + 1 + 0);
}

}  // namespace
}  // namespace qor
