// Bare expressions of field scripts: the "ThisFieldRecord_" setter chosen by
// the field's type, called with the handle of the cell being calculated, and
// the messages when no setter fits. The setters are test natives declared in
// an include unit of the database.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/compilerinfo.h"
#include "compiler/tests/testcompiler.h"
#include "field/field.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/tests/includeschema.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/thisfieldrecord.h"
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

// A setter native gets a single block of arguments whose first 8 bytes are the pointer to the cell
// handle.
CThisFieldRecord* Handle(void* block) {
  CThisFieldRecord* h;
  std::memcpy(&h, block, 8);
  return h;
}
// Reads the one argument that follows the handle, at offset 8. T must be trivially copyable and
// agree with the parameter type in the script declaration, such as int32_t for int.
template <class T>
T Arg(void* block) {
  T v;
  std::memcpy(&v, static_cast<char*>(block) + 8, sizeof v);
  return v;
}

void SetNull(void* b) { Handle(b)->SetNull(); }
void SetDouble(void* b) { Handle(b)->SetDouble(Arg<double>(b)); }
void SetInteger(void* b) { Handle(b)->SetInteger(Arg<int32_t>(b)); }
void SetString(void* b) {
  // A script string arrives as an object pointer that may be null, and null is passed on to the
  // cell as a null text. The native does not release the object.
  auto* text = Arg<exevo::IObject*>(b);
  size_t n = 0;
  Handle(b)->SetString(text ? text->GetText(n) : nullptr);
}

// SetUp registers the natives and builds the Wall table, Script compiles a text for one of its
// fields, and Run executes the resulting program on a shared record, which the tests then read
// back to see what the setter stored.
class FieldExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    CCompiler& c = SharedCompiler();
    // These names have to match the declarations held by schema_, since the name is what ties a
    // declaration to its native.
    c.RegisterFunc(u"ThisFieldRecord_SetNull", reinterpret_cast<void*>(&SetNull));
    c.RegisterFunc(u"ThisFieldRecord_SetDouble", reinterpret_cast<void*>(&SetDouble));
    c.RegisterFunc(u"ThisFieldRecord_SetInteger", reinterpret_cast<void*>(&SetInteger));
    c.RegisterFunc(u"ThisFieldRecord_SetString", reinterpret_cast<void*>(&SetString));
    // Width, Count and Name each have a fitting setter; Var and Link are there for the failing
    // cases.
    SchemaBuilder(db_)
        .Table(u"Wall").Double(u"Width").Int(u"Count").Add(u"Name", FIELDTYPE_MEMO)
        .Add(u"Var", FIELDTYPE_VARIANT).FileAddressField(u"Link").Build();
    wall_ = vorntest::Table(db_, u"Wall");
  }
  // record_ stays null in a test that only compiles. Freeing it here happens while db_ is still
  // alive, because members are destroyed after TearDown.
  void TearDown() override {
    if (record_) record_->Free();
  }
  CDBField* F(const char16_t* name) { return vorntest::Field(db_, u"Wall", name); }
  // The target field is part of the compilation, so the same text can compile for one field and be
  // refused for another.
  UnitPtr Script(const char16_t* field, const std::u16string& text) {
    return UnitPtr(SharedCompiler().Compile(text.c_str(), db_.get(), wall_, F(field), START_CALC));
  }
  static CProgramExeNode* ProgramOf(CCompilerInfo* unit) {
    CNonterminalInfo* value = unit->GetNonterminalInfo(false);
    return value ? dynamic_cast<CProgramExeNode*>(value->GetExeNode(false)) : nullptr;
  }
  // Runs the script's program on a new record inside an edit.
  CDBRecord* Run(CCompilerInfo* unit) {
    // The record is made on the first Run and reused, so a later script in the same test sees what
    // earlier ones stored.
    if (!record_) {
      const FileAddress at = wall_->NewRecord();
      // The Wall table here has no primary key to fill in, so the record can be added before it is
      // mapped.
      EXPECT_TRUE(wall_->AddRecord(at, false));
      record_ = wall_->CreateRecordMap(at);
    }
    CExeNodeRuntimeInfo info;
    info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
    std::memcpy(info.GetData() + unit->MainTableOffset(), &record_, 8);
    db_->BeginEdit();
    // ProgramOf is used without a null check, so callers must first have asserted that the unit
    // compiled without an error.
    ProgramOf(unit)->GetStartFunc()->Execute(&info);
    EXPECT_TRUE(db_->EndEdit(u"calc", u"calc"));
    info.EndRun();
    return record_;
  }

  // The database opens, compiling its own include units, before the test
  // schema with its setters unit takes over.
  DbFixture db_;
  // The second parameter of each declaration fixes what Arg reads: double, int or string. SetNull
  // has the handle alone.
  vorntest::SchemaWithInclude schema_{
      u"__declspec(dllimport) void ThisFieldRecord_SetNull(void* pThisFieldRecord);"
      u"__declspec(dllimport) void ThisFieldRecord_SetDouble(void* pThisFieldRecord, double dValue);"
      u"__declspec(dllimport) void ThisFieldRecord_SetInteger(void* pThisFieldRecord, int nValue);"
      u"__declspec(dllimport) void ThisFieldRecord_SetString(void* pThisFieldRecord, string pValue);"};
  CDBTable* wall_ = nullptr;
  CDBRecord* record_ = nullptr;
};

TEST_F(FieldExpressionTest, ADoubleBecomesOneSetterCallWithTheCellHandleFirst) {
  UnitPtr unit = Script(u"Width", u"1.5");
  ASSERT_EQ(ErrorText(unit.get()), u"");
  CProgramExeNode* program = ProgramOf(unit.get());
  ASSERT_NE(program, nullptr);
  CSentencesExeNode* start = program->GetStartFunc();
  // The bare expression leaves exactly one statement in the start function, the setter call.
  ASSERT_EQ(start->GetChildCount(), 1);
  auto* call = dynamic_cast<CRegFuncCallExeNode*>(exevo::FusedSource(start->GetChild(0)));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetEntry(), reinterpret_cast<void*>(&SetDouble));
  // The first parameter is the cell handle; the script's 1.5 comes after it.
  auto* cell = dynamic_cast<CThisFieldRecordParamExeNode*>(call->GetParams());
  ASSERT_NE(cell, nullptr);
  // A single field means no key hops: the cell belongs to the current record.
  ASSERT_EQ(cell->m_FieldCount, 1);
  EXPECT_EQ(cell->m_Fields[0], F(u"Width"));
  EXPECT_EQ(cell->m_RecordOffset, unit->MainTableOffset());
  // The value leaves through the setter, so no return slot is assigned.
  EXPECT_EQ(unit->m_MainReturnOffset, kExeUnpatchedOffset);
  EXPECT_EQ(F(u"Width")->GetDouble(Run(unit.get())), 1.5);
}

TEST_F(FieldExpressionTest, EachFieldTypeGetsItsSetter) {
  UnitPtr count = Script(u"Count", u"2.75 * 2");  // converted to int by the setter's parameter
  ASSERT_EQ(ErrorText(count.get()), u"");
  // 2.75 * 2 is 5.5, and the conversion to int drops the fraction, giving 5.
  EXPECT_EQ(F(u"Count")->GetInteger(Run(count.get())), 5);
  UnitPtr name = Script(u"Name", u"\"ab\" + \"c\"");
  ASSERT_EQ(ErrorText(name.get()), u"");
  // The string map comes with a reference that the test gives back with Unref.
  CString* text = F(u"Name")->CreateStringMap(Run(name.get()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text->GetText()), u"abc");
  text->Unref();
  // A void expression is the statement itself: here the setter called by name.
  UnitPtr clear = Script(u"Width", u"SetNull()");
  ASSERT_EQ(ErrorText(clear.get()), u"");
  // Storing 3 first makes sure the null seen below comes from the script and not from a field that
  // was never set. record_ exists by now because of the earlier Run calls.
  ASSERT_TRUE(F(u"Width")->SetDouble(record_, 3));
  EXPECT_TRUE(F(u"Width")->GetNull(Run(clear.get())));
}

TEST_F(FieldExpressionTest, MessagesWhenNoSetterFits) {
  struct Case {
    const char16_t* field;
    const char16_t* text;
    const char16_t* message;
  };
  // Link is refused because its type has no setter at all. Var and Width fail on a mismatch
  // between expression and field type, as with a string given to a double field.
  for (const Case& c : {Case{u"Var", u"1.5", u"表达式类型和字段类型不匹配"},
                        Case{u"Link", u"1", u"该类型字段缺少自动赋值函数"},
                        Case{u"Width", u"\"x\"", u"表达式类型和字段类型不匹配"}}) {
    UnitPtr unit = Script(c.field, c.text);
    EXPECT_EQ(ErrorText(unit.get()), c.message) << std::u16string(c.text).size();
  }
}

}  // namespace
