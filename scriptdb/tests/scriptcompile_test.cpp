// Stored scripts compiled by the database: table macros, triggers that run
// on record events and fail their edit when a run throws, and the messages
// of a full compile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/undora/filecommandlog.h"
#include "scriptdb/dbschema.h"
#include "table/macro.h"
#include "table/record.h"
#include "table/table.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// A "Field_" native that writes the cell it is called on: the hidden field
// and record, then the value.
void FieldPut(void* block) {
  CDBField* field;
  CDBRecord* record;
  int32_t value;
  std::memcpy(&field, block, 8);
  std::memcpy(&record, static_cast<char*>(block) + 8, 8);
  std::memcpy(&value, static_cast<char*>(block) + 16, 4);
  if (record != nullptr) field->SetInteger(record, value);
}

const std::u16string kPut = u"__declspec(dllimport) void Field_Put(void* pField, void* pRecord, int v); ";

std::vector<std::u16string> Texts(const CCompilerErrorList& errors) {
  std::vector<std::u16string> texts;
  for (int i = 0; i < errors.Count(); ++i) texts.emplace_back(errors.GetError(i)->text);
  return texts;
}

class ScriptCompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    g_Compiler.RegisterFunc(u"Field_Put", reinterpret_cast<void*>(&FieldPut));
    SchemaBuilder(db_).Table(u"P").Int(u"a").Int(u"b").Derived(u"Q", u"P").Build();
  }
  CDBTable* T(const char16_t* name) { return vorntest::Table(db_, name); }
  CDBTrigger* AfterAdd(const char16_t* table, const std::u16string& body) {
    const std::u16string text = kPut + body;
    CDBTrigger* trigger = T(table)->AddAfterAddRecordTrigger();
    EXPECT_NE(trigger, nullptr);
    CCompilerErrorList errors;
    trigger->SetCode(text.c_str(), errors, true);
    EXPECT_EQ(errors.Count(), 0) << (errors.Count() ? os::Utf16ToUtf8Lossy(errors.GetError(0)->text) : "");
    return trigger;
  }
  // Adds a record of the table; null when the add failed.
  CDBRecord* Add(const char16_t* table) {
    const FileAddress at = T(table)->NewRecord();
    if (!T(table)->AddRecord(at, false)) return nullptr;
    return T(table)->CreateRecordMap(at);
  }
  int Read(CDBRecord* record, const char16_t* field) { return record->Table()->GetField(field)->GetInteger(record); }

  DbFixture db_;
};

TEST_F(ScriptCompileTest, AMacroOfBlanksAndCommentsCountsAsCompiledWithoutAUnit) {
  CCompilerErrorList errors;
  ASSERT_GE(T(u"P")->AddMacro(u"Empty", u"// x", errors), 0);
  ASSERT_GE(T(u"P")->AddMacro(u"Good", u"int main() { return a + 1; }", errors), 0);
  ASSERT_TRUE(db_->CompileAll(&errors, true));
  EXPECT_EQ(errors.Count(), 0);
  CDBMacro* empty = T(u"P")->GetMacro(T(u"P")->FindMacro(u"Empty"));
  CDBMacro* good = T(u"P")->GetMacro(T(u"P")->FindMacro(u"Good"));
  EXPECT_EQ(empty->State(), 1);
  EXPECT_EQ(empty->CompilerInfo(), nullptr);
  EXPECT_EQ(good->State(), 1);
  ASSERT_NE(good->CompilerInfo(), nullptr);
  EXPECT_EQ(CompileErrorOf(good->CompilerInfo()), nullptr);
}

TEST_F(ScriptCompileTest, SyntaxErrorsFailTheFullCompileWithNamedMessagesAndAnEleventhIsDropped) {
  CCompilerErrorList errors;
  ASSERT_GE(T(u"P")->AddMacro(u"M", u"int main() { return ; }", errors), 0);
  CDBTrigger* broken = T(u"P")->AddAfterAddRecordTrigger();
  ASSERT_NE(broken, nullptr);
  broken->SetCode(u"void main() { a = ; }", errors, false);
  broken->SetName(u"T1");
  ASSERT_EQ(errors.Count(), 0);
  db_.Reopen();
  ASSERT_FALSE(db_->CompileAll(&errors, true));
  const std::vector<std::u16string> texts = Texts(errors);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind(u"P表的M宏语法错误：", 0), 0u) << std::string(texts[0].begin(), texts[0].end());
  EXPECT_EQ(texts[1].rfind(u"P表的T1触发器语法错误：", 0), 0u);
  EXPECT_GT(errors.GetError(0)->position, 0);
  EXPECT_GT(errors.GetError(1)->position, 0);

  // A list already holding ten entries drops what the compile adds.
  CCompilerErrorList full;
  for (int i = 0; i < CCompilerErrorList::kCapacity; ++i) full.Add(i, DuplicateWideString(u"earlier"));
  EXPECT_FALSE(db_->CompileAll(&full, true));
  EXPECT_EQ(full.Count(), CCompilerErrorList::kCapacity);
  EXPECT_EQ(Texts(full).back(), u"earlier");
}

TEST_F(ScriptCompileTest, SetCodeStoresATextThatDoesNotCompileAndReportsOnlyWhileTheDatabaseCares) {
  CDBTrigger* trigger = T(u"P")->AddAfterAddRecordTrigger();
  ASSERT_NE(trigger, nullptr);
  for (bool care : {true, false}) {
    SCOPED_TRACE(care);
    db_->SetCareCompileScriptError(care);
    CCompilerErrorList errors;
    trigger->SetCode(care ? u"void main() { a = ; }" : u"void main() { b = ; }", errors, true);
    EXPECT_EQ(errors.Count(), care ? 1 : 0);
    EXPECT_EQ(trigger->Executor(), nullptr);
    const WChar* stored = trigger->MapCode();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::u16string(stored), care ? u"void main() { a = ; }" : u"void main() { b = ; }");
    trigger->UnmapCode();
  }
  db_->SetCareCompileScriptError(true);
  CCompilerErrorList errors;
  trigger->SetCode(u"", errors, true);  // an empty text compiles into nothing, without an error
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_EQ(trigger->Executor(), nullptr);
}

// Sees the record's cell a when an add is reported.
struct CellWatcher : CAddRecordObserver {
  void AfterAddRecord(CDBTable*, CDBRecord* record) override {
    seen.push_back(record->Table()->GetField(u"a")->GetInteger(record));
  }
  std::vector<int> seen;
};

TEST_F(ScriptCompileTest, AfterAddTriggersOfTheFamilyRunInOrderBeforeObserversAndUndoWithTheAdd) {
  // The derived table's trigger runs first, then the parent's.
  AfterAdd(u"Q", u"void main() { a.Put(1); }");
  AfterAdd(u"P", u"void main() { a.Put(a * 10 + 2); b.Put(7); }");
  db_.Reopen();
  ASSERT_TRUE(db_->CompileAll(nullptr, true));
  CellWatcher watcher;
  db_->RegisterAddRecordObserver(&watcher);
  CDBRecord* r = Add(u"Q");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Read(r, u"a"), 12);
  EXPECT_EQ(Read(r, u"b"), 7);
  EXPECT_EQ(watcher.seen, std::vector<int>{12});
  const FileAddress at = r->Addr();
  r->Free();

  db_->Undo();
  EXPECT_EQ(T(u"Q")->InstanceRecordCount(), 0);
  db_->Redo();
  ASSERT_EQ(T(u"Q")->InstanceRecordCount(), 1);
  CDBRecord* back = T(u"Q")->CreateRecordMap(at);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Read(back, u"a"), 12);
  EXPECT_EQ(Read(back, u"b"), 7);
  back->Free();
  db_->UnregisterAddRecordObserver(&watcher);
}

TEST_F(ScriptCompileTest, ATriggerRunThatThrowsFailsTheEditAndLeavesTheDatabaseAsBefore) {
  CDBRecord* first = Add(u"P");
  ASSERT_NE(first, nullptr);
  first->Free();
  // Writes a cell, then indexes outside its array.
  AfterAdd(u"P", u"void main() { int x[2]; a.Put(5); x[a] = 1; }");
  const int undoSteps = db_->CommandLog()->GetUndoCount();
  EXPECT_EQ(Add(u"P"), nullptr);
  EXPECT_EQ(T(u"P")->InstanceRecordCount(), 1);
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), undoSteps);
  db_.Reopen();
  EXPECT_EQ(T(u"P")->InstanceRecordCount(), 1);
}

}  // namespace
