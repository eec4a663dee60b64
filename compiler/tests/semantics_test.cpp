// What compiled scripts mean: frames, statement-list shapes, folding and
// operator rules, error messages with positions, and runs of compiled
// functions against a C++ model, fused and unfused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/scripttext.h"
#include "compiler/tests/testcompiler.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"

namespace qor {
namespace {

using testing::ErrorOf;
using testing::SharedCompiler;
using testing::UnitPtr;

using testing::Compile;
using testing::ErrorText;

// Finds a function the unit itself defines; Body relies on getting null for a name that is not
// there.
CNonterminalInfo_FuncDefine* Func(CCompilerInfo* unit, const char16_t* name = u"f") {
  return unit->FindSelfFuncDefine(name, nullptr);
}

// Gives the statement list of a function, or null when the function is missing or its node is not
// a list. The loops in Shape and Returned treat null as an empty list.
CSentencesExeNode* Body(CCompilerInfo* unit, const char16_t* name = u"f") {
  CNonterminalInfo_FuncDefine* f = Func(unit, name);
  return f ? dynamic_cast<CSentencesExeNode*>(f->GetExeNode(false)) : nullptr;
}

// One word per statement of a list: jumps with their offsets, frame and
// handle-slot nodes with their sizes and offsets, stores and increments.
std::string Shape(CSentencesExeNode* list) {
  std::string out;
  for (int32_t i = 0; list && i < list->GetChildCount(); ++i) {
    // A fused statement is traced back to the plain node it was made from, so a list has the same
    // shape with fusing on or off.
    CExeNode* n = exevo::FusedSource(list->GetChild(i));
    std::string word = "x";
    // Jump offsets count from the statement after the jump, so a jump at index i with offset k
    // continues at i + k + 1. Thus 0 goes on to the next statement and -1 repeats the jump's own
    // statement.
    auto offset = [&](const char* tag) { word = tag + std::to_string(dynamic_cast<CBaseJmpExeNode*>(n)->GetOffset()); };
    if (dynamic_cast<CFalseJmpExeNode*>(n)) offset("F");
    else if (dynamic_cast<CTrueJmpExeNode*>(n)) offset("T");
    else if (dynamic_cast<CJmpExeNode*>(n)) offset("J");
    else if (dynamic_cast<CBreakExeNode*>(n)) offset("B");
    else if (dynamic_cast<CContinueExeNode*>(n)) offset("C");
    else if (dynamic_cast<CReturnExeNode*>(n)) offset("R");
    else if (auto* p = dynamic_cast<CStackPushExeNode*>(n)) word = "push" + std::to_string(p->GetSize());
    else if (auto* s = dynamic_cast<CInitVORNObjPtrExeNode*>(n)) word = "init" + std::to_string(s->GetOffset());
    else if (auto* s = dynamic_cast<CFreeVORNObjPtrExeNode*>(n)) word = "free" + std::to_string(s->GetOffset());
    else if (dynamic_cast<CSetPointerValueExeNode*>(n)) word = "set";
    else if (dynamic_cast<CIncPointerValueExeNode*>(n)) word = "inc";
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// Runs the body of f through a script call with int arguments.
int64_t RunF(CCompilerInfo* unit, const std::vector<int32_t>& args, CExeNodeRuntimeInfo& info) {
  CExeNode* params = nullptr;
  // Each parameter node takes the next one as its second argument, so the chain is built from the
  // last argument back and ends up headed by the first.
  for (auto it = args.rbegin(); it != args.rend(); ++it) params = new CIntParamExeNode(new CConstExeNode_Int(*it), params);
  CDefaultFuncCallExeNode_Int64 call(Body(unit), params);
  return call.GetInt64(&info);
}

int64_t RunF(CCompilerInfo* unit, const std::vector<int32_t>& args) {
  CExeNodeRuntimeInfo info;
  // The runtime needs a global area as large as the unit asks for before a body runs. This
  // overload opens and closes a run of its own; the other one works inside a run the caller has
  // opened.
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  int64_t r = RunF(unit, args, info);
  info.EndRun();
  return r;
}

// --- Frames --------------------------------------------------------------------------

std::vector<int32_t> ParamOffsets(CNonterminalInfo_FuncDefine* f) {
  std::vector<int32_t> out;
  // The chain starts at the last parameter, so inserting at the front brings the offsets back into
  // declaration order.
  for (CParamDefine* p = f->m_Params; p; p = p->m_Next) out.insert(out.begin(), p->m_Offset);
  return out;
}

TEST(Frames, ParametersLocalsAndSlots) {
  struct Case {
    const char16_t* text;
    std::vector<int32_t> params;
    int32_t returnSlot;
  };
  // Arguments lie packed below the frame and end at -8: in the first case int a starts at -20 and
  // double b at -16. A struct result gets an 8-byte slot at -16, after the arguments, which moves
  // them down to -28 and -24. In the third case string, bool and int64 take 8, 4 and 8 bytes.
  const Case cases[] = {
      {u"int f(int a, double b);", {-20, -16}, -16},
      {u"struct P { int x; double y; }; P f(int a, double b);", {-28, -24}, -16},
      {u"void f(string s, bool c, int64 d) { }", {-28, -20, -16}, -16},
  };
  for (const Case& c : cases) {
    UnitPtr unit = Compile(c.text);
    // The length of the text identifies the case in a failure, since a narrow stream cannot print
    // char16_t text.
    ASSERT_EQ(ErrorText(unit.get()), u"") << std::u16string(c.text).size();
    ASSERT_NE(Func(unit.get()), nullptr);
    EXPECT_EQ(ParamOffsets(Func(unit.get())), c.params) << std::u16string(c.text).size();
    EXPECT_EQ(Func(unit.get())->m_ReturnSlot, c.returnSlot);
  }
  // Locals of sibling blocks follow each other; handle slots are set up
  // first and released last, the parameter's after the locals'.
  UnitPtr siblings = Compile(u"void f() { { string a; } { string b; } }");
  // A string handle takes 8 bytes, so a lies at 0 and b at 8. The blocks do not share a slot
  // although their lifetimes do not overlap.
  EXPECT_EQ(Shape(Body(siblings.get())), "push16 init8 init0 free8 free0");
  UnitPtr strings = Compile(u"void f(string p) { { string a; } { string b; } }");
  // The parameter's handle at -16 is released by the function but has no init, because the call
  // has already put a value there.
  EXPECT_EQ(Shape(Body(strings.get())), "push16 init8 init0 free8 free0 free-16");
  // Parameters give their provisional global storage back.
  UnitPtr before = Compile(u"int g;");
  UnitPtr after = Compile(u"int g; int f(int a, int b) { return a + b; } double h(double x);");
  EXPECT_EQ(after->GlobalSize(), before->GlobalSize());
  // Comparing the two units would not notice an error common to both, so the size is also pinned
  // to the 4 bytes of g.
  EXPECT_EQ(after->GlobalSize(), 4u);
}

// --- Statement lists -----------------------------------------------------------------

TEST(Statements, ListShapesAndResults) {
  struct Case {
    const char16_t* text;
    std::string shape;
    // Passed as int parameters even where the script declares a bool, which takes the same 4 bytes
    // in the frame.
    std::vector<int32_t> args;
    int64_t result;
  };
  // In "push4 F2 set J1 set R0" the false jump at index 1 goes to 4, the else branch, and J1 at 3
  // skips that branch to 5. A continue goes back to the test in a while loop (C-7 from 8 to 2),
  // but forward to the increment in a for loop (C1 from 7 to 9). A return jumps to the end of the
  // list. Constant conditions keep their test, and an int without an initial value reads 0.
  const Case cases[] = {
      {u"int64 f(bool c) { int x; if (c) x = 1; else x = 2; return x; }", "push4 F2 set J1 set R0", {0}, 2},
      {u"int64 f(bool c) { int x; if (c) x = 1; else x = 2; return x; }", "push4 F2 set J1 set R0", {1}, 1},
      {u"int64 f(bool c) { int x = 5; if (c) x = 1; return x; }", "push4 set F1 set R0", {0}, 5},
      {u"int64 f(bool c) { int x; if (c) ; else x = 2; return x; }", "push4 F1 J1 set R0", {1}, 0},
      {u"int64 f(bool c) { while (c) {} return 3; }", "F1 J-2 R0", {0}, 3},
      {u"int64 f(int n) { int x; while (n > 0) { if (n == 3) break; n = n - 1; } return n; }",
       "push4 F4 F1 B2 set J-5 R0", {7}, 3},
      {u"int64 f(int n) { int k = 0; while (n > 0) { n--; while (true) { break; } if (n > 2) continue; k++; } return k; }",
       "push4 set F8 inc F2 B1 J-3 F1 C-7 inc J-9 R0", {6}, 3},
      {u"int64 f(int n) { do { n--; continue; } while (n > 2); return n; }", "inc C0 T-3 R0", {9}, 2},
      {u"int64 f(int n) { do { break; } while (true); return n; }", "B1 T-2 R0", {4}, 4},
      {u"int64 f(bool c) { do ; while (c); return 1; }", "T-1 R0", {0}, 1},
      {u"int64 f(int n) { int s = 0; for (int i = 0; i < n; i++) { if (i == 5) break; if (i == 2) continue; s = s + i; } "
       u"return s; }",
       "push8 set set F7 F1 B5 F1 C1 set inc J-8 R0", {10}, 8},
      {u"int64 f(int n) { int s = 0; for (int i = 0; i < n; ) { i++; if (i == 2) continue; s = s + i; } return s; }",
       "push8 set set F5 inc F1 C1 set J-6 R0", {4}, 8},
      // Two loops declare their own i; a block and a nested block give one list.
      {u"int64 f(int n) { int s = 0; for (int i = 0; i < n; i++) s = s + i; for (int i = 0; i < n; i++) { { s = s + 1; } } "
       u"return s; }",
       "push12 set set F3 set inc J-4 set F3 set inc J-4 R0", {4}, 10},
      {u"int64 f(int n) { if (n > 0) return 1; return 2; }", "F1 R1 R0", {1}, 1},
  };
  for (bool fuse : {false, true}) {
    for (const Case& c : cases) {
      UnitPtr unit = Compile(c.text, fuse);
      ASSERT_EQ(ErrorText(unit.get()), u"") << std::u16string(c.text).size();
      // The expected shape is the same in both rounds, as fusing may replace statements but must
      // not add, drop or move them, or the jump offsets would go wrong.
      EXPECT_EQ(Shape(Body(unit.get())), c.shape) << c.shape;
      EXPECT_EQ(RunF(unit.get(), c.args), c.result) << c.shape << " fused " << fuse;
    }
  }
}

// A fused loop's back jump tests the loop's condition itself; the rounds,
// breaks and continues stay those of the plain list.
TEST(Statements, FusedLoopsTestTheirConditionAtTheBackJump) {
  const char16_t* texts[] = {
      u"int64 f(int n) { int64 s = 0; int i = 0; while (i < n) { s = s + i; i++; } return s; }",
      u"int64 f(int n) { int64 s = 0; for (int i = 0; i < n; i++) { if (i == 3) continue; s = s + i; } return s; }",
  };
  for (const char16_t* text : texts) {
    UnitPtr fused = Compile(text, true);
    UnitPtr plain = Compile(text, false);
    CSentencesExeNode* body = Body(fused.get());
    int backJumps = 0;
    for (int32_t i = 0; body && i < body->GetChildCount(); ++i) {
      // The offset is read from the plain node, while the class tag below is asked of the child
      // itself, which is the node that runs.
      auto* j = dynamic_cast<CJmpExeNode*>(exevo::FusedSource(body->GetChild(i)));
      if (!j || j->GetOffset() >= 0) continue;
      ++backJumps;
      EXPECT_EQ(body->GetChild(i)->GetClassTag(), ExeNodeClass::FusedJmp);
    }
    // Only the jump that closes the loop counts. The continue in the second text is a node of
    // another class and leads forward to the increment.
    EXPECT_EQ(backJumps, 1);
    // 0 never enters the loop, 1 makes a single round, and 4 and 9 also pass the continue at i ==
    // 3.
    for (int32_t n : {0, 1, 4, 9}) EXPECT_EQ(RunF(fused.get(), {n}), RunF(plain.get(), {n})) << n;
  }
}

// --- Folding and operators ---------------------------------------------------------------

CExeNode* Returned(CCompilerInfo* unit) {
  // Gives the expression of the first return in the list, or null if there is none. A return node
  // holds a node that stores the result, and the expression is the child of that one.
  CSentencesExeNode* body = Body(unit);
  for (int32_t i = 0; body && i < body->GetChildCount(); ++i) {
    if (auto* r = dynamic_cast<CReturnExeNode*>(exevo::FusedSource(body->GetChild(i)))) {
      return dynamic_cast<COneChildExeNode*>(r->GetChild())->GetChild();
    }
  }
  return nullptr;
}

TEST(Operators, FoldsAndRules) {
  struct Fold {
    const char16_t* text;
    int64_t value;
  };
  // Division truncates toward zero and the remainder takes the sign of the dividend, so -7 / 2 is
  // -3 and -7 % 2 is -1. Overflow wraps around, and the smallest int64 divided by -1 stays itself
  // with remainder 0, where plain C++ arithmetic would be undefined. A const local with a constant
  // value folds like a literal.
  const Fold folds[] = {
      {u"int64 f() { return 1 + 2; }", 3},
      {u"int64 f() { return -7 / 2; }", -3},
      {u"int64 f() { return -7 % 2; }", -1},
      {u"int64 f() { return 7 / 2; }", 3},
      {u"int64 f() { return !5; }", 0},
      {u"int64 f() { return !0; }", 1},
      {u"int64 f() { return 9223372036854775807 + 1; }", INT64_MIN},
      {u"int64 f() { return (-9223372036854775807 - 1) / -1; }", INT64_MIN},
      {u"int64 f() { return (-9223372036854775807 - 1) % -1; }", 0},
      {u"int64 f() { const int64 c = 4; return 2 * c; }", 8},
  };
  for (const Fold& c : folds) {
    UnitPtr unit = Compile(c.text);
    ASSERT_EQ(ErrorText(unit.get()), u"");
    // Looking for the constant node proves that the folding took place at compile time; running
    // the function would give the same number without it. Integer literals fold as int64.
    auto* k = dynamic_cast<CConstExeNode_Int64*>(Returned(unit.get()));
    ASSERT_NE(k, nullptr) << std::u16string(c.text).size();
    EXPECT_EQ(k->Value(), c.value);
  }
  UnitPtr mixed = Compile(u"double f() { return 1 + 2.5; }");
  ASSERT_NE(dynamic_cast<CConstExeNode_Double*>(Returned(mixed.get())), nullptr);
  // The int64 operand is widened to double before the sum is folded.
  EXPECT_EQ(dynamic_cast<CConstExeNode_Double*>(Returned(mixed.get()))->Value(), 3.5);
  // The int MIN / -1 folds as the runtime computes it.
  for (auto [op, value] : {std::pair{u"/", INT32_MIN}, std::pair{u"%", 0}}) {
    // Named constants of type int keep the operation in 32 bits, whereas bare literals would make
    // it int64. That is why the result here is an int constant node.
    UnitPtr unit = Compile(std::u16string(u"int f() { const int m = -2147483647 - 1; const int k = -1; return m ") + op +
                           u" k; }");
    ASSERT_EQ(ErrorText(unit.get()), u"");
    auto* k = dynamic_cast<CConstExeNode_Int*>(Returned(unit.get()));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Value(), value);
  }

  // Node choices the common kind makes.
  struct NodeCase {
    const char16_t* text;
    std::function<bool(CExeNode*)> is;
  };
  // Two bools compare as int, but a literal next to a bool brings in its own type, int64 or
  // double. A literal 0 on either side stands for the null string, curve or pointer. Division by a
  // literal 0 still compiles when the dividend is a variable, and joining two string literals is
  // left to the run.
  const NodeCase nodes[] = {
      {u"bool f() { return true == false; }", [](CExeNode* n) { return dynamic_cast<CEqualExeNode_Int*>(n); }},
      {u"bool f() { return true < 1; }", [](CExeNode* n) { return dynamic_cast<CLessThanExeNode_Int64*>(n); }},
      {u"bool f() { return true == 1.5; }", [](CExeNode* n) { return dynamic_cast<CEqualExeNode_Double*>(n); }},
      {u"bool f(string s) { return s == 0; }", [](CExeNode* n) { return dynamic_cast<CEqualExeNode_String*>(n); }},
      {u"bool f(curve2d s) { return 0 != s; }", [](CExeNode* n) { return dynamic_cast<CNotEqualExeNode_Curve2d*>(n); }},
      {u"bool f(int* p) { return 0 == p; }", [](CExeNode* n) { return dynamic_cast<CEqualExeNode_Pointer*>(n); }},
      {u"bool f(int* p, int* q) { return p != q; }", [](CExeNode* n) { return dynamic_cast<CNotEqualExeNode_Pointer*>(n); }},
      {u"int64 f(int x) { return x / 0; }", [](CExeNode* n) { return dynamic_cast<CDivExeNode_Int64*>(n); }},
      {u"string f() { return \"ab\" + \"cd\"; }", [](CExeNode* n) { return dynamic_cast<CMergeExeNode_String*>(n); }},
  };
  for (const NodeCase& c : nodes) {
    UnitPtr unit = Compile(c.text);
    ASSERT_EQ(ErrorText(unit.get()), u"") << std::u16string(c.text).size();
    // A cast that fails gives null and so false; a function without a return fails the same way.
    EXPECT_TRUE(c.is(Returned(unit.get()))) << std::u16string(c.text).size();
  }

  // Increments of an increment grow its step.
  for (const char16_t* text : {u"int64 f() { int x = 0; ++(++x); return x; }", u"int64 f() { int x = 0; (x++)++; return x; }"}) {
    UnitPtr unit = Compile(text, false);
    ASSERT_EQ(ErrorText(unit.get()), u"");
    // Child 0 reserves the frame and child 1 stores the initial 0, so the increment comes third.
    // Fusing is off so that the child is the plain node itself.
    auto* inc = dynamic_cast<CIncPointerValueExeNode*>(Body(unit.get())->GetChild(2));
    ASSERT_NE(inc, nullptr);
    // The two increments become one node with step 2 instead of two nodes that each add 1.
    EXPECT_EQ(inc->GetStep(), 2);
    EXPECT_EQ(RunF(unit.get(), {}), 2);
  }
  UnitPtr pointerStep = Compile(u"void f(double* p) { p++; }", false);
  // The step is in bytes, so a double pointer moves by 8. The function has no locals and hence no
  // frame statement, which makes the increment child 0.
  EXPECT_EQ(dynamic_cast<CIncPointerValueExeNode*>(Body(pointerStep.get())->GetChild(0))->GetStep(), 8);
}

// --- Messages -----------------------------------------------------------------------------

TEST(Messages, TextPositionAndMessage) {
  struct Case {
    std::u16string text;
    // Counted from 0 in characters of the text. In the first case 19 is the "/" and not the zero
    // after it.
    int32_t position;
    std::u16string message;
  };
  // Operator errors point at the operator, condition and return-value errors at the expression,
  // and many declaration errors at the start of the declaration. A constant divisor need not be
  // exactly 0 to be refused, as 0.0000000000001 shows. A literal 0 is accepted as null in a
  // comparison, but not as the result of a function returning a pointer or a string.
  const Case cases[] = {
      // Expressions.
      {u"int f() { return 5 / 0; }", 19, u"除0错"},
      {u"int f() { return 5 % 0; }", 19, u"除0错"},
      {u"double f() { return 5.0 / 0.0000000000001; }", 24, u"除0错"},
      {u"double f() { return 5.0 % 2.0; }", 24, u"操作符非法"},
      {u"int f() { return true + false; }", 22, u"操作符非法"},
      {u"string f() { return \"a\" - \"b\"; }", 24, u"操作符非法"},
      {u"bool f(vector2d a, vector2d b) { return a == b; }", 42, u"操作符非法"},
      {u"bool f(curve2d c) { return c == 1; }", 29, u"操作符非法"},
      {u"bool f(int* p) { return p == 1; }", 26, u"操作符非法"},
      {u"int f(double d) { return d | 1; }", 27, u"操作符非法"},
      {u"bool f(int a) { return a && true; }", 25, u"操作符非法"},
      {u"bool f(string s) { return s < s; }", 28, u"操作符非法"},
      {u"int f(int x) { return (x + 1)++; }", 29, u"非法的操作符"},
      {u"int f() { return 5++; }", 18, u"非法的操作符"},
      {u"int f() { int a[2]; return ++a; }", 27, u"非法的操作符"},
      {u"int f(double d) { return ++d; }", 25, u"非法的操作符"},
      {u"bool f(string s) { return !s; }", 26, u"该数据类型不能支持\"!\"操作"},
      {u"int f(bool b) { return +b; }", 23, u"该数据类型不能支持\"+\"操作"},
      {u"int f(bool b) { return -b; }", 23, u"该数据类型不能支持\"-\"操作"},
      // Factors and places.
      {u"int f() { return 'a'; }", 17, u"暂时还不支持该类型"},
      {u"int f() { return y; }", 17, u"变量未定义"},
      {u"int f(int x) { return x[0]; }", 22, u"非法的数组访问"},
      {u"int f() { int a[3]; return a[1.5]; }", 29, u"非法的数组下标"},
      {u"double f(vector3d* v) { return v.X; }", 32, u"非法的操作符"},
      {u"double f(vector3d v) { return v.W; }", 31, u"非法的操作符"},
      {u"double f(vector3d v) { return v->X; }", 31, u"非法的操作符"},
      {u"int f(view v) { return v; }", 23, u"该类型的变量不能应用于表达式计算"},
      // Declarations.
      {u"void f() { void v; }", 11, u"该类型不能用作变量定义"},
      {u"void f() { bool b = 1; }", 18, u"非法的类型转换"},
      {u"void f() { curve2d c[1] = {0}; }", 11, u"非法的类型转换"},
      {u"void f() { int* p = 1; }", 18, u"非法的类型转换"},
      {u"void f() { int a[2]; int b[2]; a = b; }", 33, u"非法的类型转换"},
      {u"void f(int x) { int& r = x + x; }", 16, u"只能引用一个变量"},
      {u"void f(double x) { int& r = x; }", 19, u"引用的数据类型必须一致"},
      {u"void f() { int& r; }", 11, u"引用必须初始化"},
      {u"int& g;", 0, u"引用必须初始化"},
      {u"void f(int a = 1) { }", 7, u"暂时不支持带默认值的参数"},
      {u"int& f() { }", 0, u"暂时不支持返回值为引用"},
      {u"void f() { int a[1.5]; }", 17, u"不支持该类型的数组个数"},
      {u"void f(int n) { int a[n]; }", 22, u"数组个数必须是常量"},
      {u"void f() { int a[0]; }", 17, u"数组个数必须大于0"},
      {u"void f() { const int a[2]; }", 11, u"常量必须初始化"},
      {u"void f() { int a[]; }", 11, u"未知的数组大小"},
      {u"void f() { int a[2] = {1, 2, 3}; }", 22, u"数组初始化值过多"},
      {u"void f() { const int c = 1; c = 2; }", 30, u"不能给常量赋值"},
      {u"struct S { void v; }; ", 11, u"结构成员类型非法"},
      // Statements.
      {u"void f(int n) { while (n) { } }", 23, u"需要布尔表达式"},
      {u"void f(int n) { if (n) ; }", 20, u"if条件必须是布尔表达式"},
      {u"void f(int n) { do ; while (n); }", 28, u"非法的While条件"},
      {u"void f(int n) { for (; n; ) ; }", 23, u"需要布尔表达式"},
      {u"void f() { break; }", 11, u"该位置不能进行break操作"},
      {u"void f() { continue; }", 11, u"该位置不能进行continue操作"},
      {u"void f(bool c) { while (c) { } break; }", 31, u"该位置不能进行break操作"},
      {u"void f(bool c) { for (; c; ) { } continue; }", 33, u"该位置不能进行continue操作"},
      {u"int f() { return; }", 10, u"必须有返回值"},
      {u"void f() { return 1; }", 11, u"不能有返回值"},
      {u"bool f() { return 1; }", 18, u"返回值类型非法"},
      {u"int* f(body* p) { return p; }", 25, u"返回值类型非法"},
      {u"int* f() { return 0; }", 18, u"返回值类型非法"},
      {u"string f() { return 1; }", 20, u"返回值类型非法"},
      {u"struct S { int a; }; S f() { return 1; }", 36, u"返回值类型非法"},
  };
  for (const Case& c : cases) {
    UnitPtr unit = Compile(c.text);
    const CNonterminalInfo_Error* e = ErrorOf(unit.get());
    // The test stops here at a case that compiles without an error, because e is used below.
    ASSERT_NE(e, nullptr) << c.text.size() << " " << c.position;
    EXPECT_EQ(e->Message(), c.message) << c.text.size() << " " << c.position;
    EXPECT_EQ(e->Position(), c.position) << c.text.size() << " " << c.position;
  }
  // Return typing that is accepted.
  for (const char16_t* ok : {u"double f() { return 1; }", u"int f() { return true; }", u"void* f(body* p) { return p; }",
                             u"struct S { int a; }; S f(S s) { return s; }", u"string f(string s) { return s; }"}) {
    // Bool widens to int and body* to void* on return, while the opposite direction, an int
    // returned from a bool function, is among the errors above.
    UnitPtr unit = Compile(ok);
    EXPECT_EQ(ErrorText(unit.get()), u"") << std::u16string(ok).size();
  }
  UnitPtr widened = Compile(u"double f() { return 1; }");
  // The return's child is the double variant of the storing node although the literal is an
  // integer, so the value arrives in the slot as a double.
  EXPECT_NE(dynamic_cast<CSetReturnExeNode_Double*>(dynamic_cast<CReturnExeNode*>(Body(widened.get())->GetChild(0))->GetChild()),
            nullptr);
}

// --- Runs ----------------------------------------------------------------------------------

TEST(Runs, CompiledFunctionsMatchTheModel) {
  struct Case {
    const char16_t* text;
    std::function<int64_t(int32_t)> model;
  };
  // Elements left out of an initializer are 0, which makes the first array sum n + 3n = 4n. An
  // open first dimension is rounded up to whole rows, so four values with three columns make two
  // rows. Adding a number to a pointer counts bytes, unlike p++: p + 4 moves one int on, and p[1]
  // is then a[2]. Division and remainder by a zero variable give 0 at run time instead of an
  // error.
  const Case cases[] = {
      {u"int64 f(int n) { int64 s = 0; int i = 0; while (i < n) { s = s + i * i; i++; } return s; }",
       [](int32_t n) { int64_t s = 0; for (int64_t i = 0; i < n; ++i) s += i * i; return s; }},
      {u"int64 f(int n) { int64 s = 0; for (int i = 1; i <= n; i++) { if (i % 3 == 0) continue; if (i > 20) break; s = s + i; } "
       u"return s; }",
       [](int32_t n) { int64_t s = 0; for (int i = 1; i <= n; ++i) { if (i % 3 == 0) continue; if (i > 20) break; s += i; } return s; }},
      {u"int64 f(int n) { int64 s = 0; do { s = s * 2 + n; n--; } while (n > 0); return s; }",
       [](int32_t n) { int64_t s = 0; do { s = s * 2 + n; --n; } while (n > 0); return s; }},
      {u"int64 f(int n) { int a[5] = {1, 2, 3}; int i; for (i = 0; i < 5; i++) a[i] = a[i] * n; return a[0] + a[2] + a[4] + a[3]; }",
       [](int32_t n) { return int64_t{4} * n; }},
      {u"int64 f(int n) { int a[][3] = {1, 2, 3, 4}; int i; int j; for (i = 0; i < 2; i++) for (j = 1; j < 3; j++) "
       u"a[i][j] = a[i][j - 1] + n; return a[1][2] * 100 + a[0][2]; }",
       [](int32_t n) { return int64_t{4 + 2 * n} * 100 + 1 + 2 * n; }},
      {u"struct P { int x; double y; bool z; }; int64 f(int n) { P p; p.x = n; p.y = 2.5; p.z = n > 3; P q = p; "
       u"if (q.z) return q.x * 2 + q.y * 2; return -q.x; }",
       [](int32_t n) { return n > 3 ? int64_t{2} * n + 5 : -int64_t{n}; }},
      {u"double f(int n) { vector3d v; v.Y = n; v.Z = v.Y + 1; return v.Y * v.Z; }",
       [](int32_t n) { return int64_t{n} * (n + 1); }},
      {u"int64 f(int n) { int x = n; int& r = x; r = r + 1; r++; return x; }", [](int32_t n) { return int64_t{n} + 2; }},
      {u"int64 f(int n) { int a[3] = {n, n + 1, n + 2}; int* p = a; p = p + 4; int x = 0; int* q = &x; q[0] = 7; "
       u"return p[1] * 10 + x; }",
       [](int32_t n) { return int64_t{n + 2} * 10 + 7; }},
      {u"int64 f(int n) { int x = 2147483647; x = x + n; return x; }",
       [](int32_t n) { return int64_t{static_cast<int32_t>(static_cast<uint32_t>(2147483647) + static_cast<uint32_t>(n))}; }},
      {u"int64 f(int n) { int z = 0; int64 w = 0; return n / z + n % z + n / w; }", [](int32_t) { return int64_t{0}; }},
      {u"int64 f(int n) { string s = \"ab\" + \"cd\"; string t; if (t == 0 && s != 0) return n; return -1; }",
       [](int32_t n) { return int64_t{n}; }},
      {u"int64 f(int n) { int64 big = 4000000000; int small = big; return small + (big & 255) + (n ^ 5) - (n | 8); }",
       [](int32_t n) {
         // Narrowing keeps the low 32 bits, so 4000000000 becomes -294967296. Its low byte is 0,
         // which makes the term with 255 vanish; for n = 0 the sum is -294967296 + 0 + 5 - 8.
         return int64_t{static_cast<int32_t>(static_cast<uint32_t>(4000000000LL))} + (4000000000LL & 255) + (n ^ 5) - (n | 8);
       }},
  };
  for (const Case& c : cases) {
    for (bool fuse : {false, true}) {
      UnitPtr unit = Compile(c.text, fuse);
      ASSERT_EQ(ErrorText(unit.get()), u"") << std::u16string(c.text).size();
      // The values cover loops that are not entered, both sides of the n > 3 branch and, with 30,
      // the break after i = 20.
      for (int32_t n : {0, 1, 4, 7, 30}) {
        EXPECT_EQ(RunF(unit.get(), {n}), c.model(n)) << std::u16string(c.text).size() << " n=" << n << " fused " << fuse;
      }
    }
  }
}

// Runs f(string, int) with a fresh text argument; the run may throw.
int64_t RunWithText(CCompilerInfo* unit, int32_t n, CExeNodeRuntimeInfo& info) {
  // The text and its nodes are made anew for each call, and the call object is a local that goes
  // away on a return and on a throw alike. The live counts its callers compare therefore include
  // the argument.
  auto* params = new CStringParamExeNode(new CConstExeNode_String(MakeScriptText(u"p", 1)),
                                         new CIntParamExeNode(new CConstExeNode_Int(n), nullptr));
  CDefaultFuncCallExeNode_Int64 call(Body(unit), params);
  return call.GetInt64(&info);
}

TEST(Runs, EarlyReturnsAndThrowsLeakNothing) {
  // The argument chooses the way out: 1 returns from the inner block while a and b both hold text,
  // -3 runs to the end by writing arr[0], and 0 throws at arr[3] while a is still in use.
  const char16_t* text =
      u"int64 f(string p, int n) { string a = p + \"x\"; { string b = a + a; if (n > 0) return 1; } int arr[2]; "
      u"arr[n + 3] = 1; return 2; }";
  for (bool fuse : {false, true}) {
    UnitPtr unit = Compile(text, fuse);
    ASSERT_EQ(ErrorText(unit.get()), u"");
    // Taken after compiling, so strings the unit itself may hold count on both sides of the
    // comparison.
    const int64_t live = CScriptString::LiveCount();
    CExeNodeRuntimeInfo info;
    info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
    EXPECT_EQ(RunWithText(unit.get(), 1, info), 1);
    EXPECT_EQ(CScriptString::LiveCount(), live);
    EXPECT_EQ(RunWithText(unit.get(), -3, info), 2);
    EXPECT_EQ(CScriptString::LiveCount(), live);
    try {
      RunWithText(unit.get(), 0, info);
      ADD_FAILURE() << "index 3 of a two-element array ran";
    } catch (const char* thrown) {
      EXPECT_STREQ(thrown, kExeIndexError);
    }
    // Ends the run after the throw as well; the count for that path is compared only once this is
    // done.
    info.EndRun();
    EXPECT_EQ(CScriptString::LiveCount(), live);
  }
}

TEST(Runs, OutOfRangeAccessTouchesNoByteOfTheGlobalArea) {
  // The globals lie one after another: before at byte 0, g from 4 to 20 and after from 20 to 24.
  // In f the array's own bounds must stop the index, since g[-1] and g[4] would still fall on
  // before and after.
  UnitPtr unit = Compile(
      u"int before; int g[4]; int after; "
      u"void f(int i) { g[i] = 9; } "
      u"void h(int i) { int* p = g; p = p + i; p[0] = 9; } "
      u"void k(int i) { int* p = &after; p++; p++; p[i] = 9; } "
      u"void s(int i) { int x; int* p = &x; p = p + i; p[0] = 9; }");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  struct Case {
    const char16_t* func;
    int32_t arg;
    const char* thrown;
  };
  // Array subscripts fail with the index error and accesses through a pointer with the pointer
  // error. h(-8) moves from byte 4 to -4, ahead of the area. In k two steps of 4 from byte 20 lead
  // to 28, beyond after. s starts from a local and moves 16 MB either way.
  const Case cases[] = {
      {u"f", 4, kExeIndexError},      {u"f", -1, kExeIndexError},  {u"f", 1 << 20, kExeIndexError},
      {u"h", 1000, kExePointerError}, {u"h", -8, kExePointerError}, {u"k", 0, kExePointerError},
      {u"s", 1 << 24, kExePointerError}, {u"s", -(1 << 24), kExePointerError},
  };
  for (const Case& c : cases) {
    CExeNodeRuntimeInfo info;
    info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
    // A copy of the whole area from before the call, so that a stray write anywhere in it would
    // show, not only one near g.
    std::vector<char> area(info.GetData(), info.GetData() + info.GetDataSize());
    CDefaultFuncCallExeNode_Void call(Body(unit.get(), c.func), new CIntParamExeNode(new CConstExeNode_Int(c.arg), nullptr));
    try {
      call.Execute(&info);
      ADD_FAILURE() << "the access ran";
    } catch (const char* thrown) {
      EXPECT_STREQ(thrown, c.thrown);
    }
    EXPECT_EQ(std::vector<char>(info.GetData(), info.GetData() + info.GetDataSize()), area) << c.arg;
    info.EndRun();
  }
  // In range, the same accesses store.
  CExeNodeRuntimeInfo info;
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  CDefaultFuncCallExeNode_Void f(Body(unit.get(), u"f"), new CIntParamExeNode(new CConstExeNode_Int(3), nullptr));
  // 4 is a byte distance here, so h stores into g[1], while the 3 given to f is an index.
  CDefaultFuncCallExeNode_Void h(Body(unit.get(), u"h"), new CIntParamExeNode(new CConstExeNode_Int(4), nullptr));
  f.Execute(&info);
  h.Execute(&info);
  int32_t g[4];
  // g starts 4 bytes into the area, right after before.
  std::memcpy(g, info.GetData() + 4, sizeof g);
  EXPECT_EQ(g[3], 9);
  EXPECT_EQ(g[1], 9);
  info.EndRun();
}

}  // namespace
}  // namespace qor
