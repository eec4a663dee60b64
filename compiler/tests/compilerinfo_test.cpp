/*
 * Drives a CCompilerInfo by hand, without parsing, to pin down its bookkeeping: symbols are added
 * and looked up by scope level, storage is handed out as offsets, and variables holding counted
 * objects leave a linked list of slots beside that storage. A second fixture adds a fake database,
 * where compiling even a trivial text also compiles the includes and links their units. Order
 * matters throughout: lookups and slot lists give the newest entry first, and EndFunc resets the
 * state of one function before the next. The last test throws from inside a compile to check what
 * is released.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "compiler/syntaxitem.h"
#include "compiler/tests/testcompiler.h"
#include "compiler/tests/testschema.h"

namespace qor {
namespace {

using testing::ErrorOf;
using testing::SharedCompiler;
using testing::UnitPtr;

// The caller owns the result: the tests either pass it on to a define or hold it in a unique_ptr.
CNonterminalInfo_DataType* TypeOf(const CNonterminalInfo_TypeDefine* base, std::vector<int32_t> dims = {},
                                  int32_t pointerLevels = 0) {
  auto* t = new CNonterminalInfo_DataType(base, pointerLevels);
  for (int32_t d : dims) t->AddDimension(d);
  return t;
}

// Keeps the list's own order, newest slot first, so the expected offsets below run downwards.
std::vector<int32_t> Offsets(VORNObjVar* v) {
  std::vector<int32_t> out;
  for (; v; v = v->next) out.push_back(v->offset);
  return out;
}

class Unit : public ::testing::Test {
 protected:
  UnitPtr unit_{new CCompilerInfo(&SharedCompiler(), nullptr, nullptr, nullptr, false)};
  CCompilerInfo& u() { return *unit_; }
};

TEST_F(Unit, ScopesDropTheirSymbols) {
  u().AddVarDefine(new CNonterminalInfo_VarDefine(u"g", TypeOf(u().IntTypeDefine())));
  u().EnterScope();
  u().AddVarDefine(new CNonterminalInfo_VarDefine(u"x", TypeOf(u().IntTypeDefine())));
  u().AddTypeDefine(new CNonterminalInfo_TypeDefine(u"Local", DATATYPE_STRUCT, 4));
  u().EnterScope();
  u().AddVarDefine(new CNonterminalInfo_VarDefine(u"x", TypeOf(u().DoubleTypeDefine())));
  EXPECT_EQ(u().FindVarDefine(u"x")->m_Level, 2);
  // The last argument caps the level at 1, so the inner x at level 2 is passed over and the outer
  // one found.
  EXPECT_EQ(u().FindVarDefine(u"x", -1, 1)->m_Level, 1);
  EXPECT_EQ(u().FindVarDefine(u"g", 1, 2), nullptr);  // below the low level
  // Local was defined at level 1: a lower limit of 1 still includes it, a limit of 2 shuts it out.
  EXPECT_NE(u().FindSelfTypeDefine(u"Local", 1), nullptr);
  EXPECT_EQ(u().FindSelfTypeDefine(u"Local", 2), nullptr);
  u().LeaveScope();
  EXPECT_EQ(u().FindVarDefine(u"x")->m_Level, 1);
  u().LeaveScope();
  EXPECT_EQ(u().FindVarDefine(u"x"), nullptr);
  EXPECT_EQ(u().FindTypeDefine(u"Local"), nullptr);
  EXPECT_NE(u().FindVarDefine(u"g"), nullptr);
  EXPECT_TRUE(u().IsGlobal());
}

TEST_F(Unit, FunctionOverloadsInOrder) {
  auto* f1 = new CNonterminalInfo_FuncDefine(u"f", TypeOf(u().IntTypeDefine()));
  u().SetCurFunc(f1);
  u().AddFuncDefine();
  auto* g = new CNonterminalInfo_FuncDefine(u"g", TypeOf(u().IntTypeDefine()));
  u().SetCurFunc(g);
  u().AddFuncDefine();
  auto* f2 = new CNonterminalInfo_FuncDefine(u"f", TypeOf(u().IntTypeDefine()));
  u().SetCurFunc(f2);
  u().AddFuncDefine();
  auto* cur = new CNonterminalInfo_FuncDefine(u"f", TypeOf(u().IntTypeDefine()));
  u().SetCurFunc(cur);
  // The current function is found before it has been added, which is what lets a body call itself.
  // After it come the added overloads, newest first, with g skipped.
  EXPECT_EQ(u().FindSelfFuncDefine(u"f", nullptr), cur);
  EXPECT_EQ(u().FindSelfFuncDefine(u"f", cur), f2);
  EXPECT_EQ(u().FindSelfFuncDefine(u"f", f2), f1);
  EXPECT_EQ(u().FindSelfFuncDefine(u"f", f1), nullptr);
  // Adding moves the current function into the unit's list and leaves no current one.
  u().AddFuncDefine();
  EXPECT_EQ(u().CurFunc(), nullptr);
}

TEST_F(Unit, StorageRoundsToFour) {
  // One byte takes up four, so the next offset is 4 and the total 4 + 8 = 12. The stack counts
  // separately: 6 bytes take 8, and EndFunc starts it again from 0.
  EXPECT_EQ(u().GlobalAlloc(1), 0);
  EXPECT_EQ(u().GlobalAlloc(8), 4);
  EXPECT_EQ(u().GlobalSize(), 12u);
  EXPECT_EQ(u().StackAlloc(6), 0);
  EXPECT_EQ(u().StackAlloc(4), 8);
  u().EndFunc();
  EXPECT_EQ(u().StackAlloc(1), 0);
}

TEST_F(Unit, ObjectSlotsFollowTheTypeShape) {
  std::unique_ptr<CNonterminalInfo_DataType> strings(TypeOf(u().StringTypeDefine(), {2, 3}));
  int32_t at = u().GlobalAlloc(strings.get());
  EXPECT_EQ(at, 0);
  // Two by three strings of 8 bytes each make 48 bytes, with a slot at each multiple of 8.
  EXPECT_EQ(u().GlobalSize(), 48u);
  std::vector<int32_t> slots = Offsets(u().FirstGlobalVORNObjVar());
  EXPECT_EQ(slots, (std::vector<int32_t>{40, 32, 24, 16, 8, 0}));

  // A structure with a body member: one slot per element.
  std::vector<CNonterminalInfo_VarDefine*> members = {
      new CNonterminalInfo_VarDefine(u"n", TypeOf(u().IntTypeDefine())),
      new CNonterminalInfo_VarDefine(u"b", TypeOf(u().BodyTypeDefine()))};
  auto* shape = new CNonterminalInfo_TypeDefine(u"Shape", DATATYPE_STRUCT, members);
  u().AddTypeDefine(shape);
  // The int takes 4 bytes and the body handle 8 straight after it, at offset 4, with no padding to
  // a multiple of 8.
  EXPECT_EQ(shape->m_Size, 12);
  std::unique_ptr<CNonterminalInfo_DataType> arr(TypeOf(shape, {2}));
  int32_t local = u().StackAlloc(arr.get());
  // The elements are 12 bytes apart and the body sits 4 into each, hence local + 4 and local + 12
  // + 4.
  EXPECT_EQ(Offsets(u().FirstLocalVORNObjVar()), (std::vector<int32_t>{local + 16, local + 4}));
  // Pointers and references register nothing.
  std::unique_ptr<CNonterminalInfo_DataType> ptr(TypeOf(shape, {}, 1));
  u().StackAlloc(ptr.get());
  std::unique_ptr<CNonterminalInfo_DataType> ref(TypeOf(u().StringTypeDefine()));
  ref->SetReference(true);
  u().StackAlloc(ref.get());
  EXPECT_EQ(Offsets(u().FirstLocalVORNObjVar()).size(), 2u);
  u().RemoveLocalVORNObjVar(arr.get());
  EXPECT_EQ(u().FirstLocalVORNObjVar(), nullptr);
  u().AddParamVORNObjVar(-8, strings.get());
  EXPECT_EQ(Offsets(u().FirstParamVORNObjVar()).size(), 6u);
  u().EndFunc();
  EXPECT_EQ(u().FirstParamVORNObjVar(), nullptr);
}

TEST_F(Unit, MergeDataType) {
  CompilerDataType a = DATATYPE_INT, b = DATATYPE_DOUBLE;
  // On success the first argument receives the common type and the second the other one, so the
  // two are swapped here. Bool and string have no common type, and equal types merge as they are.
  EXPECT_TRUE(CCompilerInfo::MergeDataType(a, b));
  EXPECT_EQ(a, DATATYPE_DOUBLE);
  EXPECT_EQ(b, DATATYPE_INT);
  a = DATATYPE_BOOL;
  b = DATATYPE_STRING;
  EXPECT_FALSE(CCompilerInfo::MergeDataType(a, b));
  a = DATATYPE_BOX;
  b = DATATYPE_BOX;
  EXPECT_TRUE(CCompilerInfo::MergeDataType(a, b));
}

TEST_F(Unit, WithoutDatabase) {
  EXPECT_FALSE(u().AddInclude(u"vornsys"));
  EXPECT_EQ(u().FirstIncludeItem(), nullptr);
  EXPECT_EQ(u().MainTableOffset(), kMissingSlot);
  EXPECT_EQ(u().FindProcAddress(u"anything"), nullptr);
  EXPECT_EQ(SharedCompiler().FindProcAddress(u"anything"), nullptr);
}

class UnitWithDatabase : public ::testing::Test {
 protected:
  testing::FakeSchema schema_;
  testing::FakeDatabase db_;
};

TEST_F(UnitWithDatabase, TableSlots) {
  testing::FakeTable* normal = db_.AddTable(u"A");
  testing::FakeTable* prop = db_.AddTable(u"P");
  prop->property = true;
  UnitPtr unit(new CCompilerInfo(&SharedCompiler(), db_.db(), testing::T(normal), nullptr, false));
  // A property table gets no slot and uses no global storage, so the first normal table still
  // lands at offset 0.
  EXPECT_EQ(unit->AllocTableOffset(testing::T(prop)), kMissingSlot);
  EXPECT_EQ(unit->GlobalSize(), 0u);
  unit->SetMainTableDefine(new CTableDefine{testing::T(normal), unit->AllocTableOffset(testing::T(normal)), nullptr});
  EXPECT_EQ(unit->MainTableOffset(), 0);
  unit->AddTableDefine(new CTableDefine{testing::T(prop), kMissingSlot, nullptr});
  EXPECT_NE(unit->FindTableDefine(testing::T(prop)), nullptr);
  // The main table's define is kept apart from the added ones, so this lookup does not see it.
  EXPECT_EQ(unit->FindTableDefine(testing::T(normal)), nullptr);
  unit->SetTable(testing::T(prop));
  EXPECT_EQ(unit->Table(), testing::T(prop));
  unit->RecoverTable();
  EXPECT_EQ(unit->Table(), testing::T(normal));
}

TEST_F(UnitWithDatabase, IncludesCompileOnceAndLinkNewestFirst) {
  testing::FakeInclude* a = db_.AddInclude(u"A", u"int fa();");
  testing::FakeInclude* b = db_.AddInclude(u"B", u"int fb();");
  UnitPtr unit(SharedCompiler().Compile(u"1", db_.db(), nullptr, nullptr, START_CALC));
  ASSERT_EQ(ErrorOf(unit.get()), nullptr);
  EXPECT_EQ(a->state, 1);
  EXPECT_EQ(b->state, 1);
  EXPECT_EQ(a->maps, 0);
  ASSERT_NE(a->unit, nullptr);
  ASSERT_NE(b->unit, nullptr);
  // A's construction compiled B, which links neither A nor itself; A links B.
  EXPECT_EQ(b->unit->FirstIncludeItem(), nullptr);
  ASSERT_NE(a->unit->FirstIncludeItem(), nullptr);
  EXPECT_EQ(a->unit->FirstIncludeItem()->unit, b->unit);
  // The field script's unit links A then B, so B is searched first.
  IncludeItem* first = unit->FirstIncludeItem();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->unit, b->unit);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->unit, a->unit);
  // Types are found through includes, each unit searched once.
  b->unit->AddTypeDefine(new CNonterminalInfo_TypeDefine(u"FromB", DATATYPE_STRUCT, 4));
  EXPECT_NE(unit->FindTypeDefine(u"FromB"), nullptr);
  EXPECT_TRUE(unit->AddInclude(u"A"));
  EXPECT_FALSE(unit->AddInclude(u"Missing"));
}

TEST_F(UnitWithDatabase, FailedIncludeIsNeverLinked) {
  testing::FakeInclude* bad = db_.AddInclude(u"Bad", u"int x");
  UnitPtr unit(SharedCompiler().Compile(u"1", db_.db(), nullptr, nullptr, START_CALC));
  // The state is 1 after a failed compile too; only the null unit tells failure from success. The
  // failed include is refused again when asked for by name, while one added later is compiled on
  // request.
  EXPECT_EQ(bad->state, 1);
  EXPECT_EQ(bad->unit, nullptr);
  EXPECT_EQ(unit->FirstIncludeItem(), nullptr);
  EXPECT_FALSE(unit->AddInclude(u"Bad"));
  testing::FakeInclude* late = db_.AddInclude(u"Late", u"");
  EXPECT_TRUE(unit->AddInclude(u"Late"));
  EXPECT_EQ(late->state, 1);
  EXPECT_NE(late->unit, nullptr);
}

// A reduction that throws, as an internal error or a failed allocation would.
class ThrowingFuncDefine : public CGrammarSyntaxItem {
 public:
  ThrowingFuncDefine() : CGrammarSyntaxItem(NT_FuncDefine) {}
  CNonterminalInfo* Reduce(CCompilerStack*, int, CompilerToken, CCompilerInfo*) override {
    throw std::runtime_error("reduction failed");
  }
};

// The unit, the parse stack and what the actions built so far are released
// when an exception passes through Compile (the sanitizer build sees leaks).
TEST(CompileGuard, AnExceptionInsideACompileLeaksNothing) {
  vorntest::TempDir dir;
  // A compiler of its own, because the throwing item replaces the reduction of function
  // definitions and must not reach the shared one.
  CCompiler c(dir.wfile("DBCAysTable.wat"));
  c.RegisterSyntaxItem(new ThrowingFuncDefine);
  // The globals and the string come first, so that the unit already holds defines and nodes when
  // the reduction of f throws.
  const char16_t* text = u"int g = 2; string t = \"a\"; int f(int a) { string s = \"x\" + t; body b; return a + g; }";
  // The delete frees the unit in case Compile returns instead of throwing.
  EXPECT_THROW(delete c.Compile(text, nullptr, nullptr, nullptr, START_CALC), std::runtime_error);
  // The compiler stays usable.
  UnitPtr unit(c.Compile(u"1 + 2", nullptr, nullptr, nullptr, START_QUERY));
  EXPECT_EQ(ErrorOf(unit.get()), nullptr);
}

}  // namespace
}  // namespace qor
