/*
 * Runs source text through the compiler from each kind of start symbol and checks whether it
 * parses, where it fails and with what message. The plain parser tests share one compiler, while
 * the ParserShape fixture builds its own and registers recording syntax items in it, so that the
 * order of reductions can be read from a log. That fixture also supplies a small fake schema for
 * texts that name tables and fields. The parser's stack is tested on its own for growth, indexing
 * and the ownership of its entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/compilerstack.h"
#include "platform/basix/errorexception.h"
#include "compiler/syntaxitem.h"
#include "compiler/tests/testcompiler.h"
#include "compiler/tests/testschema.h"

namespace qor {
namespace {

using testing::ErrorOf;
using testing::SharedCompiler;
using testing::UnitPtr;

// Wraps the raw result in a UnitPtr, so the unit and the error nodes reached through it live as
// long as the caller's variable. Fixture tests must pass their own compiler_, or nothing reaches
// their log.
UnitPtr Compile(const std::u16string& text, CompilerToken start, CCompiler& c = SharedCompiler(),
                CDatabase* db = nullptr, CDBTable* table = nullptr) {
  return UnitPtr(c.Compile(text.c_str(), db, table, nullptr, start));
}

TEST(Parser, AcceptsEveryStartSymbol) {
  struct Case {
    CompilerToken start;
    const char16_t* text;
  };
  const Case cases[] = {
      {START_QUERY, u"2 > 1 && (3 <= 2 || !false) == true"},
      {START_CALC, u""},
      {START_CALC, u"  // nothing\n"},
      {START_CALC, u"1 + 2 * 3 - -4 % 4"},
      {START_CALC, u"int main() { int x; return 1 + 2 * 3 - -x++ % 4; }"},
      {START_CALC, u"#include \"lib\"\n int f(int a, double b[3]) dynamic { if (a > 0) return a; else return -a; }"
                   u" const double k = 1.5; int arr[2][3]; int main() { for (int i = 0; i < 3; i++) ; return f(1, 0); }"},
      {START_RESOLVER, u"int main() { bool x = true; bool y = false; while (x) { if (y) break; else continue; } return 0; }"},
      {START_INCLUDE, u""},
      {START_INCLUDE, u"struct P { int x; double y[3]; }; typedef int* PP; __declspec(dllimport) int g(int a);"
                      u" string h(string& s, CString* t);"},
      {START_MACRO, u"void main() { int i; for (i = 0; i < 10; i++) { do { i++; } while (i < 5); } }"},
      {START_TRIGGER, u"void main() { vector3d* y[3]; vector3d v; v.X = 1; y[2]->Z = database.Count(); CThisFieldRecord* r; }"},
      {START_FUNCTITLE, u"int f(int a, double b)"},
      {START_FUNCTITLE, u"const box g() dynamic"},
  };
  // One of the cases declares g as dllimport, so the name gets an address before the loop runs.
  // The variable is static because the shared compiler is used beyond this test and the address
  // must stay valid.
  static int imported = 0;
  SharedCompiler().RegisterFunc(u"g", &imported);
  for (const Case& c : cases) {
    UnitPtr unit = Compile(c.text, c.start);
    const CNonterminalInfo_Error* e = ErrorOf(unit.get());
    EXPECT_EQ(e, nullptr) << c.start << " at " << (e ? e->Position() : 0);
  }
}

TEST(Parser, SyntaxErrorsWithPositionAndMessage) {
  struct Case {
    CompilerToken start;
    std::u16string text;
    int32_t position;
    std::u16string message;
  };
  const Case cases[] = {
      {START_QUERY, u"", 0, u"语法错误："},
      {START_RESOLVER, u"  ", 2, u"语法错误："},
      {START_MACRO, u"/* c */", 7, u"语法错误："},
      {START_TRIGGER, u"", 0, u"语法错误："},
      {START_QUERY, u"a b", 2, u"语法错误：b"},
      {START_CALC, u"1 +;", 3, u"语法错误"},
      {START_CALC, u"int x = \"abc\" \"d\\te\";", 14, u"语法错误：d\te"},
      {START_CALC, u"int x = 12a;", 10, u"语法错误：非法的符号"},
      {START_CALC, u"1 + 2 )", 6, u"语法错误"},
      {START_CALC, u"a ? b : c", 2, u"语法错误"},
      {START_CALC, u"int n = sizeof(x);", 8, u"语法错误：sizeof"},
      {START_INCLUDE, u"int x;", 5, u"语法错误"},
      {START_FUNCTITLE, u"int f(", 6, u"语法错误："},
      {START_FIELDPATH, u"", 0, u"语法错误："},
      {START_RECORD, u"this(", 5, u"语法错误："},
      {START_MODEL, u"model(x);", 6, u"语法错误：x"},
      {START_VIEWDEFINE, u"view", 4, u"语法错误："},
      {START_QUERY, u"1 + /* open", 11, u"语法错误：注释非法的结束"},
      {START_FUNCTITLE, u"float f()", 0, u"还未支持该类型"},
      {START_FUNCTITLE, u"unsigned int f()", 9, u"还未支持该类型"},
      {START_FUNCTITLE, u"int f(wchar_t c)", 6, u"还未支持该类型"},
  };
  for (const Case& c : cases) {
    UnitPtr unit = Compile(c.text, c.start);
    const CNonterminalInfo_Error* e = ErrorOf(unit.get());
    // The assertion stops the test before a null error would be dereferenced in the next lines.
    ASSERT_NE(e, nullptr) << c.start << " " << c.text.size();
    EXPECT_EQ(e->Position(), c.position) << c.start << " " << c.text.size();
    EXPECT_EQ(e->Message(), c.message) << c.start << " " << c.text.size();
  }
}

// The prefix takes 5 of the 999 characters, which leaves 994 for a name of 5000. The position
// still marks the start of the token, after "a ".
TEST(Parser, LongTokenTextInMessageIsBounded) {
  std::u16string name(5000, u'n');
  UnitPtr unit = Compile(u"a " + name, START_QUERY);
  const CNonterminalInfo_Error* e = ErrorOf(unit.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Position(), 2);
  EXPECT_EQ(e->Message().size(), 999u);
  EXPECT_EQ(e->Message().substr(0, 5), u"语法错误：");
}

// None of the 3000 opening parentheses can be reduced before the 1 arrives, so all of them wait on
// the stack at once, far beyond the 16 entries that a new stack holds.
TEST(Parser, DeepNestingGrowsTheStack) {
  std::u16string text(3000, u'(');
  text += u"1";
  text += std::u16string(3000, u')');
  UnitPtr unit = Compile(text, START_QUERY);
  EXPECT_EQ(ErrorOf(unit.get()), nullptr);
}

// Equal texts must give separate error nodes. The first unit is destroyed before the second one's
// message is read, so a node shared between them would show up here.
TEST(Parser, UnitsAreIndependent) {
  UnitPtr a = Compile(u"a b", START_QUERY);
  UnitPtr b = Compile(u"a b", START_QUERY);
  ASSERT_NE(ErrorOf(a.get()), ErrorOf(b.get()));
  a.reset();
  EXPECT_EQ(ErrorOf(b.get())->Message(), u"语法错误：b");
}

TEST(CompilerStack, GrowsByHalf) {
  CCompilerStack stack;
  EXPECT_EQ(stack.Capacity(), 16);
  std::vector<int> caps;
  // A capacity is noted only when it changes. Growth happens on the push that no longer fits: the
  // 17th push takes 16 to 24, the 25th to 36, the 37th to 54 and the 55th to 81, which is enough
  // for all 60.
  for (int i = 0; i < 60; ++i) {
    stack.Push().SetInt(INTCONST, i);
    if (caps.empty() || caps.back() != stack.Capacity()) caps.push_back(stack.Capacity());
  }
  EXPECT_EQ(caps, (std::vector<int>{16, 24, 36, 54, 81}));
  // Peek counts from the top starting at 1, Get from the bottom starting at 0. Finding 59 and 0
  // there shows that the entries kept their values and order through four reallocations.
  EXPECT_EQ(stack.Peek(1).GetInt(), 59);
  EXPECT_EQ(stack.Get(0).GetInt(), 0);
  stack.Pop();
  EXPECT_EQ(stack.Count(), 59);
  stack.Clear();
  EXPECT_TRUE(stack.IsEmpty());
}

// An entry holds either a description or a nonterminal's info, and setting one replaces the other.
// A move carries token, position and text to the target and leaves the source without a
// description.
TEST(CompilerStack, EntriesOwnAndMove) {
  CCompilerStackData a, b;
  a.SetDescription(IDENT, u"name");
  a.SetPosition(7);
  a.SetInfo(NT_Expr, new CNonterminalInfo_Null);
  EXPECT_EQ(a.Token(), NT_Expr);
  EXPECT_EQ(a.Description(), nullptr);  // SetInfo released the description
  a.SetDescription(IDENT, u"name");
  a.MoveDataTo(b);
  EXPECT_EQ(b.Token(), IDENT);
  EXPECT_EQ(b.Position(), 7);
  EXPECT_EQ(b.DescriptionView(), u"name");
  EXPECT_EQ(a.Description(), nullptr);
  // A negative start offset is refused with an exception in both functions. The last check shows
  // the argument order, start and then length: from offset 2, three characters of "abcdef" are
  // "cde".
  EXPECT_THROW(a.SetDescription(IDENT, u"x", -1, 1), CErrorException);
  EXPECT_THROW(CCompiler::GetWord(u"x", -1, 1), CErrorException);
  EXPECT_EQ(CCompiler::GetWord(u"abcdef", 2, 3), u"cde");
}

// Records every reduction, for the shape of the parse.
class RecordingItem : public CGrammarSyntaxItem {
 public:
  using Log = std::vector<std::tuple<int, int, int>>;  // nonterminal, production, leftmost position
  RecordingItem(int nt, Log* log) : CGrammarSyntaxItem(nt), log_(log) {}
  // Logs the reduction before handing over to the base class, while the right-hand side is still
  // on the stack. With n symbols the leftmost is n entries from the top, hence Peek(n). An empty
  // production has no entry of its own and is logged with -2, which differs from the -1 seen for
  // the start token.
  CNonterminalInfo* Reduce(CCompilerStack* stack, int production, CompilerToken lookahead,
                           CCompilerInfo* unit) override {
    int n = GetProductionLength(production);
    log_->emplace_back(GetToken(), production, n > 0 ? stack->Peek(n).Position() : -2);
    if (GetToken() == NT_ViewDefine) {
      // The sixth entry from the top holds the view's name, vw in the view case of
      // SchemaStartSymbols. It is recorded in the unit so that the text after the definition can
      // refer to that view.
      unit->AddViewDefine(new CNonterminalInfo_ViewDefine(stack->Peek(6).DescriptionView()));
    }
    return CGrammarSyntaxItem::Reduce(stack, production, lookahead, unit);
  }

 private:
  // Not owned; it points to the fixture's log, which must exist whenever this item reduces.
  Log* log_;
};

// Gives each test a fresh compiler, so the recording items never reach the shared one and the log
// starts empty.
class ParserShape : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every nonterminal needs its own item, since a reduction is logged only by the item
    // registered for its left-hand side.
    for (int nt = kFirstNonterminal; nt <= kLastNonterminal; ++nt) compiler_.RegisterSyntaxItem(new RecordingItem(nt, &log_));
    wall_ = db_.AddTable(u"Wall");
    wall_->fields = {{u"Width", 1}, {u"Owner", 2}};
    db_.AddTable(u"Room")->fields = {{u"Area", 0}};
  }
  vorntest::TempDir dir_;
  // Must stay below dir_, because members are initialised in declaration order and this one takes
  // its path from that folder.
  CCompiler compiler_{dir_.wfile("DBCAysTable.wat")};
  RecordingItem::Log log_;
  testing::FakeSchema schema_;
  testing::FakeDatabase db_;
  testing::FakeTable* wall_ = nullptr;
};

// The first thing reduced is the empty include list. The last is the whole program, whose leftmost
// symbol is the start token placed before the text, at -1. In "1 + 2 * 3" the product starts at
// the 2, position 4, and the sum at the 1, position 0.
TEST_F(ParserShape, ReductionsFollowPrecedence) {
  UnitPtr unit = Compile(u"1 + 2 * 3", START_CALC, compiler_);
  ASSERT_EQ(ErrorOf(unit.get()), nullptr);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), std::make_tuple(int(NT_Includes), 0, -2));
  EXPECT_EQ(log_.back(), std::make_tuple(int(NT_Program), 1, -1));
  // The multiplication is reduced before the addition, both from their leftmost operand.
  auto mul = std::find(log_.begin(), log_.end(), std::make_tuple(int(NT_Mul_Div_Modulus), 1, 4));
  auto add = std::find(log_.begin(), log_.end(), std::make_tuple(int(NT_Add_Sub), 1, 0));
  ASSERT_NE(mul, log_.end());
  ASSERT_NE(add, log_.end());
  EXPECT_LT(mul, add);
}

TEST_F(ParserShape, DanglingElseBindsToInnerIf) {
  // The opening and the four declarations take 44 characters, and "if (a) " takes seven more,
  // which gives the 44 and 51 checked below.
  UnitPtr unit = Compile(u"void main() { bool a; bool b; int x; int y; if (a) if (b) x; else y; }", START_CALC, compiler_);
  ASSERT_EQ(ErrorOf(unit.get()), nullptr);
  // The inner if takes the else (matched, at 51); the outer one stays unmatched (at 44).
  EXPECT_NE(std::find(log_.begin(), log_.end(), std::make_tuple(int(NT_MatchedSentence), 0, 51)), log_.end());
  EXPECT_NE(std::find(log_.begin(), log_.end(), std::make_tuple(int(NT_UnmatchedSentence), 0, 44)), log_.end());
}

TEST_F(ParserShape, SchemaStartSymbols) {
  struct Case {
    CompilerToken start;
    const char16_t* text;
  };
  const Case cases[] = {
      {START_RECORD, u"this(Width, Room.Area, Owner~.Area, a: Width);"},
      {START_FIELDPATH, u"Owner~"},
      {START_FIELDPATH, u"Room(Owner~)"},
      {START_VIEWDEFINE, u"view vw(Room, \"Area > 1\"); vw(Width, Room.Area);"},
      {START_CALC, u"Width + Room.Area + ~Room.Area + Owner~.Area"},
  };
  for (const Case& c : cases) {
    // Wall is passed as the current table, so Width and Owner can stand alone while Room's field
    // is written with its table.
    UnitPtr unit = Compile(c.text, c.start, compiler_, db_.db(), testing::T(wall_));
    const CNonterminalInfo_Error* e = ErrorOf(unit.get());
    EXPECT_EQ(e, nullptr) << c.start << " at " << (e ? e->Position() : 0);
  }
}

// Each name is registered with a begin and end pair before the text that uses it is compiled. RV
// appears twice in the model, so a repeated name is fine there.
TEST_F(ParserShape, RegisteredNamesInModelText) {
  compiler_.BeginRegisterView(u"RV", u"Room", u"", nullptr, nullptr);
  compiler_.EndRegisterView();
  compiler_.BeginRegisterRecord(u"RR", nullptr, nullptr);
  compiler_.EndRegisterRecord();
  compiler_.BeginRegisterModel(u"RM", nullptr);
  compiler_.EndRegisterModel();
  UnitPtr ok = Compile(u"model(RV, RR, RV);", START_MODEL, compiler_);
  EXPECT_EQ(ErrorOf(ok.get()), nullptr);
  // A registered model's name is accepted nowhere.
  UnitPtr bad = Compile(u"int x = RM;", START_CALC, compiler_);
  ASSERT_NE(ErrorOf(bad.get()), nullptr);
  EXPECT_EQ(ErrorOf(bad.get())->Message(), u"语法错误：RM");
  EXPECT_EQ(ErrorOf(bad.get())->Position(), 8);
}

}  // namespace
}  // namespace qor
