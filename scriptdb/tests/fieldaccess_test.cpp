// Field access in compiled scripts on a real database: the read node and
// record slot a path compiles to, named and property tables, members of
// field values, GetTable and "Field_" calls, and the messages of paths the
// compiler refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/tests/testcompiler.h"
#include "field/field.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/fieldnodes.h"
#include "table/macro.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using qor::testing::ErrorText;
using qor::testing::SharedCompiler;
using qor::testing::UnitPtr;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// Each test gets a fresh db_ with the same small schema. Expr compiles a path against one table,
// NodeOf and KindOfValue look into the compiled unit, and Add makes the records a unit is run on.
// Units are locals of the test body, so they are destroyed before the database they were compiled
// for.
class FieldAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    // The foreign keys form a chain: Pane.WinNo leads to Window and Window.WallID leads to Wall.
    // FireWall derives from Wall, which the cast cases depend on.
    SchemaBuilder(db_)
        .Table(u"Wall").Int(u"ID", vorntest::PrimaryKey).Double(u"Width").Box(u"Extent")
        .Add(u"Var", FIELDTYPE_VARIANT)
        .Derived(u"FireWall", u"Wall").Double(u"Rating")
        .Table(u"Window").Int(u"No", vorntest::PrimaryKey).Int(u"WallID", vorntest::ForeignKeyTo(u"Wall"))
        .Table(u"Pane").Int(u"WinNo", vorntest::ForeignKeyTo(u"Window")).Build();
    // A fatal assertion in SetUp also keeps the test body from running, so T(u"Project") is only
    // dereferenced below once the table exists.
    ASSERT_GE(db_->AddTable(u"Project", TABLETYPE_PROP), 0);
    ASSERT_GE(T(u"Project")->AddField(u"Scale", FIELDTYPE_DOUBLE), 0);
    // Gives the refused paths a name on Wall that is a macro and not a field.
    ASSERT_GE(T(u"Wall")->AddMacro(u"Area"), 0);
  }
  CDBTable* T(const char16_t* name) { return vorntest::Table(db_, name); }
  CDBField* F(const char16_t* table, const char16_t* field) { return vorntest::Field(db_, table, field); }

  // An expression compiled as a query condition of the table's records.
  UnitPtr Expr(const char16_t* table, const std::u16string& text) {
    return UnitPtr(SharedCompiler().Compile(text.c_str(), db_.get(), T(table), nullptr, START_QUERY));
  }
  // Yields null when the unit has no value, so a dynamic_cast on the result is null too and the
  // caller's ASSERT_NE reports it.
  static CExeNode* NodeOf(CCompilerInfo* unit) {
    CNonterminalInfo* value = unit->GetNonterminalInfo(false);
    return value ? exevo::FusedSource(value->GetExeNode(false)) : nullptr;
  }
  // A gap anywhere on the way to the base type gives DATATYPE_VOID, so a test comparing kinds
  // fails instead of dereferencing null.
  static CompilerDataType KindOfValue(CCompilerInfo* unit) {
    auto* value = dynamic_cast<CNonterminalInfo_Expr*>(unit->GetNonterminalInfo(false));
    return value && value->DataType() && value->DataType()->Base() ? value->DataType()->Base()->m_Kind
                                                                    : DATATYPE_VOID;
  }
  // The key is written before AddRecord, so the record already carries it when it joins the table.
  // For a table without a primary key, such as Pane, the key argument is ignored. The caller must
  // Free the returned record.
  CDBRecord* Add(const char16_t* table, int key) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    if (CDBField* pk = t->PrimaryKeyField()) {
      db_->BeginAtom();
      pk->DirectSetInteger(r, key);
      db_->EndAtom();
    }
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(t->AddRecord(at, false));
    return r;
  }

  DbFixture db_;
};

TEST_F(FieldAccessTest, AKeyPathIsOneReadOverTheCurrentRecordsSlot) {
  UnitPtr unit = Expr(u"Pane", u"WinNo~.WallID~.Width * 2");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  ASSERT_NE(unit->MainTableDefine(), nullptr);
  const int32_t slot = unit->MainTableOffset();
  // Eight bytes is a single record pointer: the Window and Wall records reached through the keys
  // take no room in the frame.
  EXPECT_EQ(unit->GlobalSize(), 8u);
  // The read itself, without the multiplication.
  UnitPtr bare = Expr(u"Pane", u"WinNo~.WallID~.Width");
  auto* read = dynamic_cast<CDBFieldExeNode_Double*>(NodeOf(bare.get()));
  ASSERT_NE(read, nullptr);
  // Two key hops, then the field that is read, in path order.
  ASSERT_EQ(read->m_FieldCount, 3);
  EXPECT_EQ(read->m_Fields[0], F(u"Pane", u"WinNo"));
  EXPECT_EQ(read->m_Fields[1], F(u"Window", u"WallID"));
  EXPECT_EQ(read->m_Fields[2], F(u"Wall", u"Width"));
  // Each compiled unit has its own offsets, so this compares with the offset of bare, not with
  // slot.
  EXPECT_EQ(read->m_RecordOffset, bare->MainTableOffset());

  // The data mirrors the path: the pane's WinNo 3 finds window 3, whose WallID 7 finds wall 7 with
  // Width 1.25. The script doubles that to 2.5.
  CDBRecord* wall = Add(u"Wall", 7);
  ASSERT_TRUE(F(u"Wall", u"Width")->SetDouble(wall, 1.25));
  CDBRecord* window = Add(u"Window", 3);
  ASSERT_TRUE(F(u"Window", u"WallID")->SetInteger(window, 7));
  CDBRecord* pane = Add(u"Pane", 0);
  ASSERT_TRUE(F(u"Pane", u"WinNo")->SetInteger(pane, 3));
  CExeNodeRuntimeInfo info;
  // The frame has to be opened with the unit's size before GetData can be written to.
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  // Copies the pointer itself, not the record, into the slot the compiler reserved for the current
  // record.
  std::memcpy(info.GetData() + slot, &pane, 8);
  EXPECT_EQ(unit->GetNonterminalInfo(false)->GetExeNode(false)->GetDouble(&info), 2.5);
  info.EndRun();
  for (CDBRecord* r : {wall, window, pane}) r->Free();
}

TEST_F(FieldAccessTest, NamedTablesShareOneSlotAndPropertyTablesTakeNone) {
  struct Case {
    const char16_t* text;
    // Counted at 8 bytes for each record slot. "WinNo + Wall.ID" needs one for the current Pane
    // and one for Wall, hence 16, while "Wall.Width" alone never touches the Pane record and stays
    // at 8.
    uint32_t globalSize;
    // True where the read node must keep kExeUnpatchedOffset because no slot was assigned to it.
    bool missingSlot;
  };
  for (const Case& c : {Case{u"Wall.Width", 8, false}, Case{u"Wall.Width + Wall.Width * Wall.ID", 8, false},
                        Case{u"Project.Scale", 0, true}, Case{u"Project.Scale - Project.Scale", 0, true},
                        Case{u"WinNo + Wall.ID", 16, false}}) {
    UnitPtr unit = Expr(u"Pane", c.text);
    // The streamed number is the length of the expression, which differs for each of these cases
    // and so tells which one failed.
    ASSERT_EQ(ErrorText(unit.get()), u"") << std::u16string(c.text).size();
    EXPECT_EQ(unit->GlobalSize(), c.globalSize) << std::u16string(c.text).size();
    // The top node of an arithmetic expression need not be a field read, so the offset is checked
    // only where the cast succeeds.
    if (auto* read = dynamic_cast<CDBFieldExeNode*>(NodeOf(unit.get()))) {
      EXPECT_EQ(read->m_RecordOffset == kExeUnpatchedOffset, c.missingSlot);
    }
  }
  UnitPtr prop = Expr(u"Project", u"GetTable()");
  ASSERT_EQ(ErrorText(prop.get()), u"");
  auto* table = dynamic_cast<CGetTableExeNode*>(NodeOf(prop.get()));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->m_RecordOffset, kExeUnpatchedOffset);
  EXPECT_EQ(table->GetPointer(nullptr), T(u"Project")) << "no frame is read";
}

TEST_F(FieldAccessTest, MembersTablesAndConstantsHaveTheirNodes) {
  UnitPtr member = Expr(u"Wall", u"Extent.MinPt.X");
  ASSERT_EQ(ErrorText(member.get()), u"");
  // The path goes from the box to its corner point to one coordinate, and the value's type must be
  // that of the last member.
  EXPECT_EQ(KindOfValue(member.get()), DATATYPE_DOUBLE);
  UnitPtr key = Expr(u"Window", u"WallID.GetTable()");
  ASSERT_EQ(ErrorText(key.get()), u"");
  EXPECT_NE(dynamic_cast<CDBFieldExeNode_GetTable*>(NodeOf(key.get())), nullptr);
  UnitPtr constants = Expr(u"Window", u"Wall");
  ASSERT_EQ(ErrorText(constants.get()), u"");
  // Window has no field called Wall, so the bare name stands for the table itself. It evaluates
  // without runtime info, as a constant does.
  EXPECT_EQ(NodeOf(constants.get())->GetPointer(nullptr), T(u"Wall"));
  // "VRDRecNo" names the row-number field, on the current table and after a
  // table name or a key.
  ASSERT_NE(T(u"Window")->AddRecordNoField(false), nullptr);
  // Both spellings must end at the same field object, with or without the table name in front.
  for (const char16_t* text : {u"VRDRecNo", u"Window.VRDRecNo"}) {
    UnitPtr rows = Expr(u"Window", text);
    ASSERT_EQ(ErrorText(rows.get()), u"");
    auto* read = dynamic_cast<CDBFieldExeNode_Int*>(NodeOf(rows.get()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->LastField(), T(u"Window")->GetRecordNoField());
  }
  UnitPtr viaKey = Expr(u"Pane", u"WinNo~.VRDRecNo");
  ASSERT_EQ(ErrorText(viaKey.get()), u"");
  UnitPtr database = Expr(u"Window", u"database");
  ASSERT_EQ(ErrorText(database.get()), u"");
  EXPECT_EQ(NodeOf(database.get())->GetPointer(nullptr), db_.get());
}

TEST_F(FieldAccessTest, RefusedPathsAndTheirMessages) {
  struct Case {
    // The table whose record is current; an unqualified path starts from its fields.
    const char16_t* table;
    const char16_t* text;
    const char16_t* message;
  };
  // The refusals follow from the schema. "No~" fails because No is Window's primary key and not a
  // foreign key. "Pane(WallID~)" fails because WallID leads to Wall and Pane does not derive from
  // it. "Wall.VRDRecNo" fails because no row-number field was added to Wall in this test.
  const Case cases[] = {
      {u"Wall", u"'a'", u"暂时还不支持该类型"},
      {u"Wall", u"GetViewStateSet()", u"暂时还不支持该类型"},
      {u"Pane", u"Wall.Nope", u"字段不存在"},
      {u"Pane", u"Wall.VRDRecNo", u"字段不存在"},
      {u"Pane", u"WinNo~.Nope", u"字段不存在"},
      {u"Window", u"FireWall(WallID~).Nope", u"字段不存在"},
      {u"Window", u"WallID~.Area~.Width", u"宏不支持该操作"},
      {u"Window", u"No~.Width", u"只有外键字段才支持该操作"},
      {u"Window", u"Window.WallID~.Area", u"此处不能使用宏"},
      {u"Window", u"Pane(WallID~).WinNo", u"只有存在继承关系时才能强转"},
      {u"Wall", u"Var", u"非法的字段类型"},
      {u"Wall", u"Extent.Size", u"非法的操作符"},
      {u"Wall", u"Width.X", u"非法的操作符"},
      {u"Wall", u"Width.GetTable()", u"非法的函数调用"},
      {u"Wall", u"Width.Missing()", u"非法的函数调用"},
      {u"Wall", u"Extent.MinPt.Missing()", u"非法的函数调用"},
  };
  for (const Case& c : cases) {
    UnitPtr unit = Expr(c.table, c.text);
    EXPECT_EQ(ErrorText(unit.get()), c.message) << std::u16string(c.text).size();
  }
  // The cast form accepts a table derived from the key's table.
  UnitPtr cast = Expr(u"Window", u"FireWall(WallID~).Rating");
  // Rating is declared on FireWall alone, so the path compiles only if the cast changed the table
  // in which the name is looked up.
  EXPECT_EQ(ErrorText(cast.get()), u"");
}

// A "Field_" native: the hidden field and record, then the script's argument.
double FieldScaled(void* block) {
  CDBField* field;
  CDBRecord* record;
  double k;
  // Arguments lie in the block in declaration order, 8 bytes apart: field at 0, record at 8, k at
  // 16. This layout has to match the script declaration the native is registered for.
  std::memcpy(&field, block, 8);
  std::memcpy(&record, static_cast<char*>(block) + 8, 8);
  std::memcpy(&k, static_cast<char*>(block) + 16, 8);
  // A null record gives -1, which cannot be mistaken for the expected 2.0.
  return record ? field->GetDouble(record) * k : -1;
}

TEST_F(FieldAccessTest, FieldCallsPassTheFieldAndTheRecordReached) {
  // The registered name must equal the declared one. The script writes just "Scaled", and the call
  // on a field supplies the prefix and the two leading arguments.
  SharedCompiler().RegisterFunc(u"Field_Scaled", reinterpret_cast<void*>(&FieldScaled));
  const std::u16string decl = u"__declspec(dllimport) double Field_Scaled(void* pField, void* pRecord, double k);";
  // START_RESOLVER takes a whole program, here a declaration and main, where Expr's START_QUERY
  // takes a lone expression.
  UnitPtr unit(SharedCompiler().Compile((decl + u" double main() { return WallID~.Width.Scaled(4); }").c_str(),
                                        db_.get(), T(u"Window"), nullptr, START_RESOLVER));
  ASSERT_EQ(ErrorText(unit.get()), u"");
  CDBRecord* wall = Add(u"Wall", 2);
  ASSERT_TRUE(F(u"Wall", u"Width")->SetDouble(wall, 0.5));
  CDBRecord* window = Add(u"Window", 1);
  ASSERT_TRUE(F(u"Window", u"WallID")->SetInteger(window, 2));
  CExeNodeRuntimeInfo info;
  info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  // Only the window goes into the frame. The native must receive the wall found through WallID 2.
  std::memcpy(info.GetData() + unit->MainTableOffset(), &window, 8);
  auto* program = dynamic_cast<CProgramExeNode*>(unit->GetNonterminalInfo(false)->GetExeNode(false));
  ASSERT_NE(program, nullptr);
  program->GetStartFunc()->Execute(&info);
  // 0.5 * 4 is 2.0. The result is read before EndRun closes the run.
  EXPECT_EQ(info.GetReturnDouble(), 2.0);
  info.EndRun();
  window->Free();
  wall->Free();
}

}  // namespace
