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
#include "scriptdb/tests/includeschema.h"
#include "scriptdb/tests/testnatives.h"
#include "scriptdb/thisfieldrecord.h"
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

const std::u16string& kPut = vorntest::kPutDeclaration;

std::vector<std::u16string> Texts(const CCompilerErrorList& errors) {
  std::vector<std::u16string> texts;
  for (int i = 0; i < errors.Count(); ++i) texts.emplace_back(errors.GetError(i)->text);
  return texts;
}

class ScriptCompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    vorntest::RegisterTestNatives();
    SchemaBuilder(db_).Table(u"P").Int(u"a").Int(u"b").Double(u"c").Derived(u"Q", u"P").Build();
    // Schema changes leave the database needing its full compile.
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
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

  // The database opens, compiling its own include units, before the test
  // schema with its setter unit takes over.
  DbFixture db_;
  vorntest::SchemaWithInclude schema_{
      u"__declspec(dllimport) void ThisFieldRecord_SetDouble(void* pThisFieldRecord, double dValue);"};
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

// A calculator that counts the cells it computed and writes 42.
int g_factoryCalls = 0;
struct FortyTwo : CDBFieldCalculator {
  using CDBFieldCalculator::CDBFieldCalculator;
  void Execute(CDBRecord* record) override { Field()->InnerSetDouble(record, 42); }
};
CDBFieldCalculator* MakeFortyTwo(CDBField* field, int64_t id) {
  ++g_factoryCalls;
  return new FortyTwo(field, id);
}

TEST_F(ScriptCompileTest, ACalculatorScriptGivesEachRecordsValueWhenReadAndAfterReopen) {
  CDBRecord* r1 = Add(u"P");
  CDBRecord* r2 = Add(u"Q");
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(r1->Table()->GetField(u"a")->SetInteger(r1, 3));
  ASSERT_TRUE(r2->Table()->GetField(u"a")->SetInteger(r2, 10));
  CDBField* c = T(u"P")->GetField(u"c");
  CCompilerErrorList errors;
  c->SetCalculatorScript(u"a * 2 + 1", errors);
  ASSERT_EQ(Texts(errors), std::vector<std::u16string>{});
  EXPECT_EQ(c->GetDouble(r1), 7);
  ASSERT_TRUE(r1->Table()->GetField(u"a")->SetInteger(r1, 4));
  EXPECT_EQ(c->GetDouble(r1), 9);  // the read follows the input
  const FileAddress at1 = r1->Addr();
  r1->Free();
  r2->Free();

  // The stored text is compiled again when the file is opened.
  db_.Reopen();
  EXPECT_EQ(T(u"P")->GetField(u"c")->GetCalculatorScript(), u"a * 2 + 1");
  CDBRecord* again = T(u"P")->CreateRecordMap(at1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(T(u"P")->GetField(u"c")->GetDouble(again), 9);
  again->Free();
}

TEST_F(ScriptCompileTest, CalculatorScriptTextsAndFactoryNames) {
  ASSERT_TRUE(db_->RegisterCalculatorCreateFunc(u"K", &MakeFortyTwo));
  EXPECT_FALSE(db_->RegisterCalculatorCreateFunc(u"K", &MakeFortyTwo));
  EXPECT_FALSE(db_->RegisterCalculatorCreateFunc(nullptr, &MakeFortyTwo));
  EXPECT_EQ(db_->FindCalculatorCreateFunc(u"K"), &MakeFortyTwo);
  CDBRecord* r = Add(u"P");
  ASSERT_NE(r, nullptr);
  CDBField* c = T(u"P")->GetField(u"c");
  CCompilerErrorList errors;

  // The factory's name calls the factory and stores nothing; the derived
  // table's field follows, so the factory makes one calculator for each.
  g_factoryCalls = 0;
  c->SetCalculatorScript(u"K", errors);
  EXPECT_EQ(g_factoryCalls, 2);
  EXPECT_EQ(c->GetCalculatorScript(), u"");
  EXPECT_EQ(c->GetDouble(r), 42);
  // "K " is no name of a factory: it is compiled, and K names nothing (an
  // error here and one in the derived table's field).
  c->SetCalculatorScript(u"K ", errors);
  EXPECT_EQ(g_factoryCalls, 2);
  EXPECT_EQ(c->GetCalculatorScript(), u"K ");
  EXPECT_EQ(errors.Count(), 2);
  EXPECT_EQ(c->GetRecordCalculator(r), nullptr);

  // The identical text keeps the command log as it was.
  errors.Clear();
  c->SetCalculatorScript(u"b + 1", errors);
  ASSERT_EQ(Texts(errors), std::vector<std::u16string>{});
  ASSERT_TRUE(r->Table()->GetField(u"b")->SetInteger(r, 1));
  const int steps = db_->CommandLog()->GetUndoCount();
  ASSERT_GT(steps, 0);
  c->SetCalculatorScript(u"b + 1", errors);
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps);
  EXPECT_EQ(c->GetDouble(r), 2);

  // Blanks and comments remove text and calculator.
  c->SetCalculatorScript(u"  /* none */ // at all", errors);
  EXPECT_EQ(c->GetCalculatorScript(), u"");
  EXPECT_EQ(c->GetRecordCalculator(r), nullptr);
  EXPECT_EQ(db_->UnRegisterCalculatorCreateFunc(u"K"), &MakeFortyTwo);
  EXPECT_EQ(db_->FindCalculatorCreateFunc(u"K"), nullptr);
  r->Free();
}

TEST_F(ScriptCompileTest, ACalculatorScriptWithASyntaxErrorFailsTheFullCompileWithTheFieldNamed) {
  CCompilerErrorList errors;
  db_->SetCareCompileScriptError(false);  // stored without being compiled
  T(u"P")->GetField(u"c")->SetCalculatorScript(u"a * * 2", errors);
  db_->SetCareCompileScriptError(true);
  ASSERT_EQ(errors.Count(), 0);
  EXPECT_FALSE(db_->CompileAll(&errors, true));
  ASSERT_GE(errors.Count(), 1);
  EXPECT_EQ(std::u16string(errors.GetError(0)->text).rfind(u"P表的c字段的计算脚本语法错误：", 0), 0u);
  EXPECT_GT(errors.GetError(0)->position, 0);
}

}  // namespace
