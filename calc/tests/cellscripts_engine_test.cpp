// Per-cell scripts under the relationship engine: a cell's own script
// follows what it reads through later edits, undo and redo and reopening,
// and stops when its script goes; a script given at NewRecord; cycles
// through a cell's script; defaults that read other cells; and the
// database's recalculation entries with cells of derived tables and the
// host's rebuild-vertex callback; deleted fields and tables unfiling their
// calculators.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calc/relationship.h"
#include "calc/tests/calctest.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/scriptexec.h"
#include "platform/os/text.h"
#include "platform/utilon/notify.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/builtins.h"
#include "scriptdb/dbschema.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/messagecapture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;
using vorntest::ScriptField;

// Converts to UTF-8 so that traces and failed comparisons print as readable text instead of a list
// of UTF-16 units.
std::string Narrow(const std::u16string& text) { return os::Utf16ToUtf8Lossy(text); }

// The engine must be there before a fixture makes its database.
const bool kEngineInstalled = (InstallRelationshipEngine(), true);

// M: ID (key), Z, D (script field); R: K (into M), A, X, S (script field);
// RD derives from R.
class CellScriptEngineTest : public ::testing::Test {
 protected:
  // The schema hook and the tables have to be in place before CompileAll, and the compile comes
  // before the first record is added, since AddRecord looks tables and fields up in the compiled
  // database.
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"M").Int(u"ID", PrimaryKey).Int(u"Z").Int(u"D", ScriptField)
        .Table(u"R").Int(u"K", ForeignKeyTo(u"M")).Int(u"A").Int(u"X").Int(u"S", ScriptField)
        .Derived(u"RD", u"R")
        .Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    m_ = {Add(u"M", {{u"ID", 1}, {u"Z", 100}}), Add(u"M", {{u"ID", 2}, {u"Z", 200}})};
    for (int i = 0; i < 3; ++i) r_.push_back(Add(u"R", {{u"K", kK[i]}, {u"A", i + 1}}));
  }
  // Keys of r_[0] to r_[2]: the first two point to m_[0], whose ID is 1, the third to m_[1]. With
  // A = i + 1 the records hold A 1, 2 and 3, and the expected values in the tests rest on these
  // numbers.
  static constexpr int kK[] = {1, 1, 2};

  CDBTable* T(const std::u16string& name) { return vorntest::Table(db_, name); }
  CDBField* F(const std::u16string& table, const std::u16string& name) { return vorntest::Field(db_, table, name); }
  FileAddress Add(const std::u16string& table, std::vector<std::pair<std::u16string, int>> ints) {
    return calctest::AddRecord(db_, table, ints);
  }
  // Reads the stored cell raw, so a test sees what the engine has written there.
  int Get(const std::u16string& table, const std::u16string& field, const FileAddress& at) {
    RecordFreeGuard r(T(table)->CreateRecordMap(at));
    return F(table, field)->DirectGetInteger(r.get());
  }
  // One edit writing the cell.
  bool Put(const std::u16string& table, const std::u16string& field, const FileAddress& at, int value) {
    db_->BeginEdit();
    {
      // The inner scope ends the guard before EndEdit, where the calculation runs, so this helper
      // holds no mapped record during it.
      RecordFreeGuard r(T(table)->CreateRecordMap(at));
      EXPECT_TRUE(F(table, field)->SetInteger(r.get(), value));
    }
    return db_->EndEdit(u"put", u"put");
  }
  // Gives the record's S cell its own script; an empty text clears it. Compile errors fail the
  // test here, while anything SetScript throws passes through to the caller, which the cycle test
  // relies on.
  bool Script(const FileAddress& at, const char16_t* text, const std::u16string& table = u"R") {
    RecordFreeGuard r(T(table)->CreateRecordMap(at));
    CCompilerErrorList errors;
    const bool done = F(table, u"S")->SetScript(r.get(), text, errors);
    EXPECT_EQ(errors.Count(), 0);
    return done;
  }
  std::u16string ScriptOf(const FileAddress& at, const std::u16string& table = u"R") {
    RecordFreeGuard r(T(table)->CreateRecordMap(at));
    return F(table, u"S")->GetScript(r.get());
  }
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  void SetCalculator(const std::u16string& table, const std::u16string& field, const char16_t* text) {
    CCompilerErrorList errors;
    F(table, field)->SetCalculatorScript(text, errors);
    ASSERT_EQ(errors.Count(), 0);
  }

  vorntest::DbFixture db_;
  std::vector<FileAddress> m_, r_;
  vorntest::MessageCapture notifier_;
  // Refers into notifier_, which has to be declared first so that it exists when the reference is
  // bound.
  std::vector<std::u16string>& messages_ = notifier_.messages;
};

// The cases share one database, so each uses another record. The second starts at Z 100 + A 2 =
// 102 and goes to 10 + 2 = 12, then 20 + 2 = 22. The third counts the M records whose Z equals
// r_[2]'s A, which is 3: none at first, one when m_[0]'s Z becomes 3, none again at 20.
TEST_F(CellScriptEngineTest, ACellsScriptFollowsItsInputThroughEditsUndoRedoAndReopenUntilItIsCleared) {
  const struct {
    const char16_t* script;
    int record;
    const char16_t* table;  // the input cell
    const char16_t* field;
    bool main;  // the input is in m_[0], else in the script's record
    bool filter;  // the input is watched by a relation filter, else read
    int values[3];
    int expected[3];  // before, after the first and after the second write
  } cases[] = {
      {u"A + 1", 0, u"R", u"A", false, false, {10, 20, 30}, {2, 11, 21}},
      {u"K~.Z + A", 1, u"M", u"Z", true, false, {10, 20, 30}, {102, 12, 22}},
      {u"view w(M, \"M.Z == A\"); int main() { SetInteger(w.Count()); return 0; }", 2, u"M", u"Z", true, true,
       {3, 20, 3}, {0, 1, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.script));
    const FileAddress cell = r_[static_cast<size_t>(k.record)];
    const FileAddress input = k.main ? m_[0] : cell;
    // Direct reads and filter watches are counted apart on the input field. The field is looked up
    // by name at each call, so no field pointer is held across the reopen below.
    auto filed = [&] {
      CDBField* f = F(k.table, k.field);
      return k.filter ? f->RebuildFlagCount() : f->CalcInputCount();
    };
    ASSERT_TRUE(Script(cell, k.script));
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[0]);
    EXPECT_EQ(filed(), 1);
    ASSERT_TRUE(Put(k.table, k.field, input, k.values[0]));
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[1]);
    // Takes back the input write together with the value calculated from it; the script was set
    // before that edit and stays.
    db_->Undo();
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[0]);
    db_->Redo();
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[1]);

    db_.Reopen();
    EXPECT_EQ(filed(), 1) << "filed again by the compile of the open";
    ASSERT_TRUE(Put(k.table, k.field, input, k.values[1]));
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[2]);

    // The last write has to be one that would change the result if the script still ran: in the
    // filter case Z = 3 would bring the count back to 1, yet the cell keeps 0.
    ASSERT_TRUE(Script(cell, u""));
    EXPECT_EQ(filed(), 0);
    ASSERT_TRUE(Put(k.table, k.field, input, k.values[2]));
    EXPECT_EQ(Get(u"R", u"S", cell), k.expected[2]) << "no script follows the input any more";
  }
}

// Cells of one field with the same script text share one item, and the count on A is of items, not
// cells. Two cells with "A * 2" give 1; moving r_[0] to "A * 3" gives 2, because r_[1] still uses
// the first item.
TEST_F(CellScriptEngineTest, AnItemIsFiledOnceForAllItsCellsAndLeavesWithItsLastOne) {
  CDBField* a = F(u"R", u"A");
  ASSERT_TRUE(Script(r_[0], u"A * 2"));
  ASSERT_TRUE(Script(r_[1], u"A * 2"));
  EXPECT_EQ(a->CalcInputCount(), 1);
  ASSERT_TRUE(Script(r_[0], u"A * 3"));
  EXPECT_EQ(a->CalcInputCount(), 2);
  ASSERT_TRUE(Put(u"R", u"A", r_[0], 5));
  ASSERT_TRUE(Put(u"R", u"A", r_[1], 6));
  EXPECT_EQ(Get(u"R", u"S", r_[0]), 15);
  EXPECT_EQ(Get(u"R", u"S", r_[1]), 12);

  // r_[1] is the last cell using "A * 2", so deleting it drops that item's filing. Undo brings
  // back the record, its script and the filing, and the next write calculates 7 * 2 = 14.
  ASSERT_TRUE(T(u"R")->DeleteRecord(r_[1]));
  EXPECT_EQ(a->CalcInputCount(), 1);
  db_->Undo();
  EXPECT_EQ(a->CalcInputCount(), 2);
  ASSERT_TRUE(Put(u"R", u"A", r_[1], 7));
  EXPECT_EQ(Get(u"R", u"S", r_[1]), 14);
}

// A field or a table that goes takes its calculators' filings along, so the
// fields they read are free again (here: to become delayed-calculation).
class CellScriptEngineDeleteTest : public CellScriptEngineTest, public ::testing::WithParamInterface<bool> {};

// D is read both by X's field calculator and by a cell's script, so both kinds of filing must be
// gone before the count is 0. SetDelayCalc refuses a field that a calculator reads, which makes
// its success at the end a second proof.
TEST_P(CellScriptEngineDeleteTest, ADeletedFieldOrTableGivesItsInputsTheirCountsBack) {
  const bool wholeTable = GetParam();
  CDBField* d = F(u"M", u"D");
  SetCalculator(u"R", u"X", u"K~.D + 1");
  ASSERT_TRUE(Script(r_[0], u"K~.D + A"));
  EXPECT_GT(d->CalcInputCount(), 0);
  WString message;
  EXPECT_FALSE(d->SetDelayCalc(message));
  if (wholeTable) {
    // RD has to go as well: its X follows the script set on R's X with a calculator of its own,
    // which also reads D.
    ASSERT_TRUE(db_->DeleteTable(T(u"RD")->Index()));
    ASSERT_TRUE(db_->DeleteTable(T(u"R")->Index()));
  } else {
    ASSERT_TRUE(T(u"R")->DeleteField(F(u"R", u"X")->Index()));
    // S's index is asked for only after X is gone, so it holds even if the first deletion moves
    // the fields behind it.
    ASSERT_TRUE(T(u"R")->DeleteField(F(u"R", u"S")->Index()));
  }
  EXPECT_EQ(d->CalcInputCount(), 0);
  EXPECT_EQ(d->RebuildFlagCount(), 0);
  EXPECT_TRUE(d->SetDelayCalc(message)) << Narrow(message);
}

INSTANTIATE_TEST_SUITE_P(FieldOrTable, CellScriptEngineDeleteTest, ::testing::Bool());

TEST_F(CellScriptEngineTest, AScriptReadingADelayedCalculationFieldIsRefusedAndTheCellStaysAsItWas) {
  WString message;
  ASSERT_TRUE(F(u"M", u"D")->SetDelayCalc(message)) << Narrow(message);
  const int before = Get(u"R", u"S", r_[0]);
  std::u16string thrown;
  {
    RecordFreeGuard r(T(u"R")->CreateRecordMap(r_[0]));
    CCompilerErrorList errors;
    // The refusal comes as a thrown UTF-16 text, not as an entry in the error list.
    try {
      F(u"R", u"S")->SetScript(r.get(), u"K~.D + 1", errors);
    } catch (const char16_t* text) {
      thrown = text;
    }
  }
  // The text names the delayed field, D, and the calculated one as table and field, R_S.
  EXPECT_EQ(Narrow(thrown), Narrow(u"字段D为延迟计算节点，不应该影响字段(R_S)结算"));
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_EQ(ScriptOf(r_[0]), u"");
  EXPECT_EQ(F(u"R", u"S")->ScriptSet()->Count(), 0);
  // K is checked too because the path K~.D reads the key on its way to D, so a half-done filing
  // could show up on either field.
  EXPECT_EQ(F(u"R", u"K")->CalcInputCount() + F(u"M", u"D")->CalcInputCount(), 0) << "nothing filed";
  EXPECT_EQ(Get(u"R", u"S", r_[0]), before);
}

// Does nothing itself; what counts is that the scripts declare it dynamic, which makes a
// calculator calling it dynamic.
void Tick(void*) {}

// S counts as dynamic only while a cell's script reads X and X's calculator is dynamic. The test
// ends each of the two conditions in turn and expects the count to fall back to 0 both times.
TEST_F(CellScriptEngineTest, ACellsScriptReadingADynamicFieldMakesItsFieldDynamicForAsLongAsBoth) {
  g_Compiler.RegisterFunc(u"Tick", reinterpret_cast<void*>(&Tick));
  CDBField* s = F(u"R", u"S");
  SetCalculator(u"R", u"X", u"A + 1");
  ASSERT_TRUE(Script(r_[0], u"X * 2"));
  EXPECT_EQ(s->DynamicCalculatorCount(), 0);
  SetCalculator(u"R", u"X", u"__declspec(dllimport) void Tick() dynamic; int main() { Tick(); SetInteger(A); return 0; }");
  EXPECT_EQ(s->DynamicCalculatorCount(), 1) << "the cell's script reads a dynamic field now";
  SetCalculator(u"R", u"X", u"A + 1");
  EXPECT_EQ(s->DynamicCalculatorCount(), 0);
  // X is made dynamic again so that clearing the cell's script, and not a change of X, is what
  // brings the count down.
  SetCalculator(u"R", u"X", u"__declspec(dllimport) void Tick() dynamic; int main() { Tick(); SetInteger(A); return 0; }");
  ASSERT_TRUE(Script(r_[0], u""));
  EXPECT_EQ(s->DynamicCalculatorCount(), 0);
}

// Runs once with AddRecord on its own and once inside an open edit, where the cell is read only
// after EndEdit. Both give 4 + 1 = 5, and a later write of 6 gives 7, so the script stays filed.
TEST_F(CellScriptEngineTest, AScriptGivenAtNewRecordCalculatesWhenTheRecordIsAdded) {
  for (bool outerEdit : {false, true}) {
    SCOPED_TRACE(outerEdit);
    if (outerEdit) db_->BeginEdit();
    const FileAddress at = T(u"R")->NewRecord();
    {
      RecordFreeGuard r(T(u"R")->CreateRecordMap(at));
      ASSERT_TRUE(F(u"R", u"A")->SetInteger(r.get(), 4));
    }
    // The script is set while the record is created but not yet added, so its input A is already
    // written by the time it calculates.
    ASSERT_TRUE(Script(at, u"A + 1"));
    ASSERT_TRUE(T(u"R")->AddRecord(at, false));
    if (outerEdit) {
      ASSERT_TRUE(db_->EndEdit(u"add", u"add"));
    }
    EXPECT_EQ(Get(u"R", u"S", at), 5);
    ASSERT_TRUE(Put(u"R", u"A", at, 6));
    EXPECT_EQ(Get(u"R", u"S", at), 7);
  }
}

// X reads S through its field calculator, and the cell's script makes S read X, which closes the
// loop. The cycle is found while the script is being set, so the exception leaves from that call.
TEST_F(CellScriptEngineTest, ACycleThroughACellsScriptFailsTheEditAndRollsItBack) {
  SetCalculator(u"R", u"X", u"S + 1");
  try {
    Script(r_[0], u"X + 1");
    FAIL() << "no cycle reported";
  } catch (const char* text) {
    EXPECT_STREQ(text, "计算存在循环引用");
  }
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"R表的X字段发生循环依赖"});
  EXPECT_EQ(ScriptOf(r_[0]), u"");
  EXPECT_EQ(F(u"R", u"X")->CalcInputCount(), 0) << "the rolled-back script is no longer filed";
  EXPECT_EQ(db_->EditDepth(), 0);
  // With the script rolled back, S is a plain input again and X follows it: 5 + 1 = 6.
  ASSERT_TRUE(Put(u"R", u"S", r_[0], 5));
  EXPECT_EQ(Get(u"R", u"X", r_[0]), 6);
}

// A constant default only supplies the value, so 7 stays 7 when A changes. One that reads cells is
// kept as the new cell's script and follows them: A * 10 goes from 20 to 30 when A becomes 3, and
// K~.Z + 1 from 101 to 4 when Z does.
TEST_F(CellScriptEngineTest, ADefaultThatReadsOtherCellsBecomesTheNewCellsScript) {
  const struct {
    const char16_t* expression;
    bool script;  // the cell keeps the expression as its script
    const char16_t* table;  // the input written afterwards, into m_[0] or the record
    const char16_t* field;
    int before, after;
  } cases[] = {
      {u"7", false, u"R", u"A", 7, 7},
      {u"A * 10", true, u"R", u"A", 20, 30},
      {u"K~.Z + 1", true, u"M", u"Z", 101, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.expression));
    CCompilerErrorList errors;
    F(u"R", u"S")->SetDefaultExpr(k.expression, errors);
    ASSERT_EQ(errors.Count(), 0);
    ASSERT_TRUE(Put(u"M", u"Z", m_[0], 100));
    const FileAddress at = Add(u"R", {{u"K", 1}, {u"A", 2}});
    EXPECT_EQ(ScriptOf(at), k.script ? std::u16string(k.expression) : u"");
    EXPECT_EQ(Get(u"R", u"S", at), k.before);
    ASSERT_TRUE(Put(k.table, k.field, std::u16string(k.table) == u"M" ? m_[0] : at, 3));
    EXPECT_EQ(Get(u"R", u"S", at), k.after);
  }
}

// The poked cell and what it is given, for a calculator that calls Poke().
CDBField* g_pokedField = nullptr;
CDBRecord* g_pokedRecord = nullptr;
// Takes its target from the globals because the script calls it without arguments. It tries to set
// another record's script while a calculator is running.
void Poke(void*) {
  CString text(u"A + 1");
  Field_SetScript(g_pokedField, g_pokedRecord, &text);
}

TEST_F(CellScriptEngineTest, TheBuiltInScriptSetterIsRefusedDuringACalculation) {
  g_Compiler.RegisterFunc(u"Poke", reinterpret_cast<void*>(&Poke));
  RecordFreeGuard poked(T(u"R")->CreateRecordMap(r_[2]));
  g_pokedField = F(u"R", u"S");
  g_pokedRecord = poked.get();
  const int before = Get(u"R", u"S", r_[2]);
  // Installing the calculator also runs it over the existing records, so Poke is called within
  // this line and both globals must be set before it.
  SetCalculator(u"R", u"X", u"__declspec(dllimport) void Poke(); int main() { Poke(); SetInteger(A); return 0; }");
  // Cleared while the guard still holds the record, so the global is not left pointing at a
  // released one.
  g_pokedRecord = nullptr;
  EXPECT_EQ(Get(u"R", u"X", r_[1]), 2) << "the calculation itself went on";
  EXPECT_EQ(ScriptOf(r_[2]), u"");
  EXPECT_EQ(Get(u"R", u"S", r_[2]), before);
  // At least one, since Poke runs for more than one record of R.
  EXPECT_GE(db_.Log().CountOf(u"计算过程中不能设置单元格脚本！\n"), 1);
}

// Lists the cells whose calculator runs, with the field that owns it.
struct RunLog final : CAutoCalculatorCallback {
  // Keeps the address instead of the record pointer, so the log can be compared after the record
  // is released. The return value lets the calculation go on.
  NeedCalculateType AutoCalculate(CDBRecord* record, CDBField* field) override {
    ran.emplace_back(record->Addr(), field);
    return NEEDCALC_CALCULATE;
  }
  std::vector<std::pair<FileAddress, CDBField*>> ran;
};

// Recalculate is given R's field but a record of RD, and must pick the calculator of RD's field
// with that name. With A = 5 the derived scripts give 7, 8 and 9; where RD's field has none,
// nothing runs, even though R's field has a calculator.
TEST_F(CellScriptEngineTest, RecalculatingAParentsFieldForADerivedRecordRunsTheDerivedTablesCalculator) {
  const FileAddress derived = Add(u"RD", {{u"K", 1}, {u"A", 5}});
  // Stops RD's X from following the scripts set on R's X, so that each case decides alone whether
  // RD has a calculator.
  F(u"RD", u"X")->SetTransparentCalculatorScript(false);
  const struct {
    const char16_t* field;
    const char16_t* parentScript;  // of R's field
    const char16_t* derivedScript;  // of RD's field: a calculator, or the derived cell's own script
    int value;  // -1: nothing runs
  } cases[] = {
      {u"X", u"A + 1", u"A + 2", 7},
      {u"X", u"", u"A + 3", 8},
      {u"X", u"A + 1", u"", -1},
      {u"S", nullptr, u"A + 4", 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.field) + " " + Narrow(k.derivedScript));
    if (k.parentScript != nullptr) {
      SetCalculator(u"R", k.field, k.parentScript);
      SetCalculator(u"RD", k.field, k.derivedScript);
    } else {
      ASSERT_TRUE(Script(derived, k.derivedScript, u"RD"));
    }
    RunLog log;
    // Registered only around Recalculate, so the runs caused by installing the scripts above stay
    // out of the log.
    db_->RegisterAutoCalculatorCallback(&log);
    {
      RecordFreeGuard record(T(u"RD")->CreateRecordMap(derived));
      db_->Recalculate(F(u"R", k.field), record.get());
    }
    db_->UnregisterAutoCalculatorCallback(&log);
    if (k.value < 0) {
      EXPECT_TRUE(log.ran.empty());
      continue;
    }
    ASSERT_EQ(log.ran.size(), 1u);
    EXPECT_EQ(log.ran[0].first, derived);
    EXPECT_EQ(log.ran[0].second, F(u"RD", k.field));
    EXPECT_EQ(Get(u"RD", k.field, derived), k.value);
  }
  // The derived cell's own script follows its record's input as well.
  ASSERT_TRUE(Put(u"RD", u"A", derived, 10));
  // The script is the "A + 4" left by the last case: 10 + 4 = 14.
  EXPECT_EQ(Get(u"RD", u"S", derived), 14);
}

// Declines every dependent it is asked about.
struct Decline final : CAddRebuildVertexCallback {
  // Returning false keeps the dependent out of the recalculation, and the recorded pairs show
  // which dependents were put to the callback at all.
  bool NeedAddRebuildVertex(CDBRecord*, CDBField* changedField, CDBRecord*, CDBField* dependentField) override {
    asked.emplace_back(changedField, dependentField);
    return false;
  }
  std::vector<std::pair<CDBField*, CDBField*>> asked;
};

// A has two dependents in the record: X by its field calculator and S by the cell's script. Only S
// is put to the callback, so X moves to 10 + 1 = 11 while S keeps 1 + 2 = 3.
TEST_F(CellScriptEngineTest, ARebuildVertexCallbackAnsweringFalseSkipsOnlyCellScriptDependents) {
  SetCalculator(u"R", u"X", u"A + 1");
  ASSERT_TRUE(Script(r_[0], u"A + 2"));
  Decline decline;
  db_->RegisterNeedAddRebuildVertexCallback(&decline);
  ASSERT_TRUE(Put(u"R", u"A", r_[0], 10));
  db_->UnregisterNeedAddRebuildVertexCallback(&decline);
  EXPECT_EQ(Get(u"R", u"X", r_[0]), 11);
  EXPECT_EQ(Get(u"R", u"S", r_[0]), 3) << "declined";
  using Asked = std::pair<CDBField*, CDBField*>;
  EXPECT_EQ(decline.asked, std::vector<Asked>{Asked(F(u"R", u"A"), F(u"R", u"S"))});
  // Declining holds for that edit only: the script is still filed, and without the callback the
  // next write reaches both cells.
  ASSERT_TRUE(Put(u"R", u"A", r_[0], 20));
  EXPECT_EQ(Get(u"R", u"X", r_[0]), 21);
  EXPECT_EQ(Get(u"R", u"S", r_[0]), 22);
}

}  // namespace
