// What a calculator's script reads, as the analysis records it when the
// calculator is built, and the cells the dependency search and the rebuild
// infos find from it on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calc/dependents.h"
#include "calc/relationship.h"
#include "calc/relview.h"
#include "calc/tests/calctest.h"
#include "compiler/compilerinfo.h"
#include "compiler/tokens.h"
#include "compiler/vorncompiler.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/os/text.h"
#include "platform/utilon/fileaddresslist.h"
#include "scriptdb/dbschema.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

std::string Narrow(const std::u16string& text) { return os::Utf16ToUtf8Lossy(text); }

// The sink of the dependency search: the cells found, in order.
struct Found final : CDependentSink {
  struct Cell {
    FileAddress address;
    int table, field;
    CDBFieldCalculator* calculator;
  };
  void Add(const FileAddress& address, int table, int field, CDBFieldCalculator* calculator) override {
    cells.push_back({address, table, field, calculator});
  }
  std::vector<Cell> cells;
};

// The engine must be there before a fixture makes its database.
const bool kEngineInstalled = (InstallRelationshipEngine(), true);

// Lists the cells whose calculator runs, and lets each run.
struct RunLog final : CAutoCalculatorCallback {
  NeedCalculateType AutoCalculate(CDBRecord* record, CDBField*) override {
    ran.push_back(record->Addr());
    return NEEDCALC_CALCULATE;
  }
  std::vector<FileAddress> ran;
};

// M: the main table (ID, Z, A); R: five records (K into M, Y, B, X, W);
// RD derives from R; Site is a property table.
class DependenciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"M").Int(u"ID", PrimaryKey).Int(u"Z").Int(u"A")
        .Table(u"R").Int(u"K", ForeignKeyTo(u"M")).Int(u"Y").Int(u"B").Int(u"X").Int(u"W")
        .Derived(u"RD", u"R")
        .Build();
    ASSERT_GE(db_->AddTable(u"Site", TABLETYPE_PROP), 0);
    ASSERT_GE(T(u"Site")->AddField(u"Level", FIELDTYPE_INT), 0);
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    // RD's X would follow every script set on R's X with a calculator of
    // its own; the counts here are those of R's calculator alone.
    F(u"RD", u"X")->SetTransparentCalculatorScript(false);
    m_ = {Add(u"M", {{u"ID", 1}, {u"A", kA[0]}}), Add(u"M", {{u"ID", 2}, {u"A", kA[1]}})};
    for (int i = 0; i < 5; ++i) r_.push_back(Add(u"R", {{u"K", kK[i]}, {u"B", kB[i]}}));
  }

  // Every input as SetUp left it.
  void ResetInputs() {
    auto put = [&](const std::u16string& table, const std::u16string& field, const FileAddress& at, int v) {
      RecordFreeGuard record(T(table)->CreateRecordMap(at));
      EXPECT_TRUE(F(table, field)->SetInteger(record.get(), v));
    };
    for (size_t i = 0; i < m_.size(); ++i) {
      put(u"M", u"Z", m_[i], 0);
      put(u"M", u"A", m_[i], kA[i]);
    }
    for (size_t i = 0; i < r_.size(); ++i) {
      put(u"R", u"K", r_[i], kK[i]);
      put(u"R", u"B", r_[i], kB[i]);
      put(u"R", u"Y", r_[i], 0);
    }
    put(u"Site", u"Level", PropRecord(), 0);
  }
  static constexpr int kA[] = {10, 40};
  static constexpr int kK[] = {1, 1, 2, 1, 2};
  static constexpr int kB[] = {10, 10, 20, 30, 20};

  CDBTable* T(const std::u16string& name) { return vorntest::Table(db_, name); }
  CDBField* F(const std::u16string& table, const std::u16string& name) { return vorntest::Field(db_, table, name); }
  FileAddress Add(const std::u16string& table, std::vector<std::pair<std::u16string, int>> ints) {
    return calctest::AddRecord(db_, table, ints);
  }
  // Installs the script as X's calculator; the errors' texts.
  std::string SetX(const std::u16string& script) {
    CCompilerErrorList errors;
    F(u"R", u"X")->SetCalculatorScript(script.c_str(), errors);
    return errors.Count() ? Narrow(errors.GetError(0)->text) : "";
  }
  CDBFieldCalculator* X() { return F(u"R", u"X")->GetRecordCalculator(nullptr); }

  // A path's field names, "K.Z".
  static std::string PathText(const CDBRelField& f) {
    std::u16string text;
    for (int i = 0; i < f.FieldCount(); ++i) text += (i ? u"." : u"") + std::u16string(f.Field(i)->Name());
    return Narrow(text);
  }
  static std::string ViewText(const CDBRelView& v) {
    static const char* kinds[] = {"this", "query", "prop"};
    return std::string(kinds[v.Type()]) + "(" + Narrow(v.Table()->Name()) + ")";
  }
  static std::string InfoText(const CDBRelViewRebuildInfo& info) {
    static const char* kinds[] = {"calculator", "filter", "prop", "calculator-indirect", "filter-indirect"};
    std::string text = std::string(kinds[info.Type()]) + " " + Narrow(info.Field()->Name());
    if (auto* indirect = dynamic_cast<const CDBRelViewRebuildInfo_Indirect*>(&info)) {
      text += " via";
      for (int i = 0; i < indirect->PrefixLength(); ++i) text += " " + Narrow(indirect->PrefixField(i)->Name());
    }
    return text;
  }
  // Indexes into r_ of the addresses, sorted; -1 for any other address.
  std::vector<int> RIndexes(const std::vector<FileAddress>& found) const {
    std::vector<int> out;
    for (const FileAddress& a : found) {
      auto at = std::find_if(r_.begin(), r_.end(), [&](const FileAddress& r) { return r.page == a.page && r.offset == a.offset; });
      out.push_back(at == r_.end() ? -1 : static_cast<int>(at - r_.begin()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The cells the search finds for a change of field in the record at.
  // Each is expected to be a cell of R's X computed by X's calculator, or
  // of the calculated field given. The search runs again with the record
  // held mapped, as a setter's hook runs it, and must find the same cells
  // in the same order.
  std::vector<int> Dependents(CDBField* field, const FileAddress& at, CDBFieldCalculator* calculator = nullptr) {
    if (calculator == nullptr) calculator = X();
    std::vector<FileAddress> addresses[2];
    for (int held = 0; held < 2; ++held) {
      Found sink;
      CFileAddressList a, b;
      a.Add(FileAddress{7, 16});  // what an outer search holds stays
      RecordFreeGuard record(held != 0 ? field->Table()->CreateRecordMap(at) : nullptr);
      if (held != 0) {
        EXPECT_NE(record.get(), nullptr);
      }
      SearchDependents(db_->RelFieldHash(), field, at, a, b, sink, record.get());
      EXPECT_EQ(a.GetCount(), 1);
      EXPECT_EQ(b.GetCount(), 0);
      for (const auto& c : sink.cells) {
        EXPECT_EQ(c.table, T(u"R")->Index());
        EXPECT_EQ(c.field, calculator->Field()->Index());
        EXPECT_EQ(c.calculator, calculator);
        addresses[held].push_back(c.address);
      }
    }
    EXPECT_EQ(addresses[1], addresses[0]) << "with the record held";
    return RIndexes(addresses[0]);
  }
  FileAddress PropRecord() { return T(u"Site")->GetPropRecord()->Addr(); }

  vorntest::DbFixture db_;
  std::vector<FileAddress> m_, r_;
};

TEST_F(DependenciesTest, TheAnalysisTurnsEachReadIntoViewsAndRelationFields) {
  const struct {
    const char16_t* script;
    std::vector<std::string> views, fields, infos;
  } cases[] = {
      {u"Y + 1", {"this(R)"}, {"Y@0"}, {}},
      {u"X + Y", {"this(R)"}, {"Y@0"}, {}},  // its own field is no input
      {u"Y * Y + Y", {"this(R)"}, {"Y@0"}, {}},
      {u"K~.Z * 2", {"this(R)"}, {"K.Z@0"}, {}},
      {u"Site.Level + Site.Level + Y", {"prop(Site)", "this(R)"}, {"Level@0", "Y@1"}, {}},
      {u"view w(M, \"M.A == B\"); int main() { return w.Count(); }", {"query(M)"}, {}, {"filter A", "calculator B"}},
      {u"view w(M, \"M.A == B\"); int main() { return w[0].Z + w[1].Z + Y; }",
       {"query(M)", "this(R)"}, {"Z@0", "Y@1"}, {"filter A", "calculator B"}},
      {u"view w(M, \"B > 1\"); int main() { return w.Count(); }", {"query(M)"}, {}, {"calculator B", "filter ~%@InnerID@%"}},
      {u"view w(R, \"R.K~.Z == Y && R.K~.Z > 0\"); int main() { return w.Count(); }",
       {"query(R)"}, {}, {"filter K", "filter-indirect Z via K", "calculator Y"}},
      {u"view w(M, \"Site.Level == M.A\"); int main() { return w.Count(); }", {"query(M)"}, {}, {"prop Level", "filter A"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.script));
    ASSERT_EQ(SetX(k.script), "");
    CDBFieldCalculator* c = X();
    ASSERT_NE(c, nullptr);
    std::vector<std::string> views, fields, infos;
    for (int i = 0; i < c->RelViewCount(); ++i) {
      views.push_back(ViewText(*c->RelView(i)));
      for (int j = 0; j < c->RelView(i)->RebuildInfoCount(); ++j) infos.push_back(InfoText(*c->RelView(i)->RebuildInfo(j)));
    }
    for (int i = 0; i < c->RelFieldCount(); ++i) {
      fields.push_back(PathText(*c->RelField(i)) + "@" + std::to_string(c->RelField(i)->ViewIndex()));
    }
    EXPECT_EQ(views, k.views);
    EXPECT_EQ(fields, k.fields);
    EXPECT_EQ(infos, k.infos);
    EXPECT_FALSE(c->IsDynamic());
  }
}

TEST_F(DependenciesTest, AnEditRecalculatesExactlyTheCellsThatReadWhatItChanged) {
  const std::u16string count = u"view w(M, \"M.A == B\"); int main() { SetInteger(w.Count()); return 0; }";
  const struct {
    std::u16string script;
    const char16_t* table;
    const char16_t* field;
    int record;  // into r_ for R, m_ for M; -1: the property record
    int value;
    std::vector<int> ran, x;
  } cases[] = {
      {u"Y + 1", u"R", u"Y", 1, 7, {1}, {1, 8, 1, 1, 1}},
      {u"K~.Z * 2", u"M", u"Z", 0, 5, {0, 1, 3}, {10, 10, 0, 10, 0}},
      {u"K~.Z * 2", u"R", u"K", 2, 1, {2}, {0, 0, 0, 0, 0}},
      {u"Site.Level + 1", u"Site", u"Level", -1, 4, {0, 1, 2, 3, 4}, {5, 5, 5, 5, 5}},
      // M0's A goes from 10 to 20: R0 and R1 drop it, R2 and R4 select it.
      {count, u"M", u"A", 0, 20, {0, 1, 2, 4}, {0, 0, 1, 0, 1}},
      {count, u"R", u"B", 3, 40, {3}, {1, 1, 0, 1, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.script) + " / " + Narrow(k.field));
    ASSERT_EQ(SetX(k.script), "");
    ResetInputs();
    RunLog log;
    db_->RegisterAutoCalculatorCallback(&log);
    const FileAddress at = k.record < 0 ? PropRecord() : std::u16string(k.table) == u"M" ? m_[k.record] : r_[k.record];
    {
      RecordFreeGuard record(T(k.table)->CreateRecordMap(at));
      ASSERT_TRUE(F(k.table, k.field)->SetInteger(record.get(), k.value));
    }
    db_->UnregisterAutoCalculatorCallback(&log);
    EXPECT_EQ(RIndexes(log.ran), k.ran);
    std::vector<int> x;
    for (const FileAddress& r : r_) {
      RecordFreeGuard record(T(u"R")->CreateRecordMap(r));
      x.push_back(F(u"R", u"X")->GetInteger(record.get()));
    }
    EXPECT_EQ(x, k.x);
  }
}

void Tick(void*) {}

TEST_F(DependenciesTest, ADynamicNativeMakesItsCalculatorDynamicAndSpreadsToTheCalculatorsReadingItsField) {
  g_Compiler.RegisterFunc(u"Tick", reinterpret_cast<void*>(&Tick));
  CDBField* x = F(u"R", u"X");
  CDBField* w = F(u"R", u"W");
  CCompilerErrorList errors;
  w->SetCalculatorScript(u"X + 1", errors);
  ASSERT_EQ(errors.Count(), 0);
  EXPECT_EQ(w->DynamicCalculatorCount(), 0);
  ASSERT_EQ(SetX(u"__declspec(dllimport) void Tick() dynamic; int main() { Tick(); SetInteger(Y); return 0; }"), "");
  ASSERT_NE(X(), nullptr);
  EXPECT_TRUE(X()->IsDynamic());
  EXPECT_EQ(x->DynamicCalculatorCount(), 1);
  EXPECT_EQ(w->DynamicCalculatorCount(), 1) << "W reads X";
  ASSERT_EQ(SetX(u"Y + 1"), "");
  EXPECT_FALSE(X()->IsDynamic());
  EXPECT_EQ(x->DynamicCalculatorCount(), 0);
}

TEST_F(DependenciesTest, InstallingACalculatorFilesWhatItReadsAndReplacingItTakesThatBack) {
  CDBRelFieldHash* hash = db_->RelFieldHash();
  CDBRelViewRebuildInfoHash* infos = db_->RelFilterRebuildInfoHash();
  ASSERT_TRUE(hash && infos);
  CDBField* k = F(u"R", u"K");
  CDBField* z = F(u"M", u"Z");
  CDBField* a = F(u"M", u"A");
  CDBField* b = F(u"R", u"B");
  ASSERT_EQ(SetX(u"K~.Z * 2"), "");
  ASSERT_NE(hash->First(k), nullptr);
  EXPECT_EQ(hash->First(k)->position, 0);
  EXPECT_EQ(hash->Next(hash->First(k)), nullptr);
  ASSERT_NE(hash->First(z), nullptr);
  EXPECT_EQ(hash->First(z)->position, 1);
  EXPECT_EQ(hash->First(z)->field, X()->RelField(0));
  EXPECT_EQ(k->CalcInputCount(), 1);
  EXPECT_EQ(z->CalcInputCount(), 1);
  EXPECT_EQ(a->RebuildFlagCount(), 0);

  ASSERT_EQ(SetX(u"view w(M, \"M.A == B\"); int main() { return w[0].Z; }"), "");
  EXPECT_EQ(hash->First(k), nullptr);
  EXPECT_EQ(k->CalcInputCount(), 0);
  EXPECT_EQ(z->CalcInputCount(), 1) << "read through the filter now";
  EXPECT_EQ(a->RebuildFlagCount(), 1);
  EXPECT_EQ(b->RebuildFlagCount(), 1);
  ASSERT_NE(infos->First(a), nullptr);
  EXPECT_EQ(infos->First(a)->Type(), REBUILDINFO_FILTER);
  EXPECT_EQ(infos->First(b)->Type(), REBUILDINFO_CALCULATOR);
  EXPECT_TRUE(db_->NeedDelaySetValue(a));

  ASSERT_EQ(SetX(u""), "");
  EXPECT_EQ(X(), nullptr);
  EXPECT_EQ(hash->First(z), nullptr);
  EXPECT_EQ(infos->First(a), nullptr);
  EXPECT_EQ(z->CalcInputCount(), 0);
  EXPECT_EQ(a->RebuildFlagCount(), 0);
  EXPECT_FALSE(db_->NeedDelaySetValue(a));
}

TEST_F(DependenciesTest, TheSearchFindsTheCellsThatReadAChangedCell) {
  const struct {
    const char16_t* script;
    const char16_t* table;
    const char16_t* field;
    int record;  // into r_ for R, m_ for M; -1: the property record
    std::vector<int> dependents;
  } cases[] = {
      {u"Y + 1", u"R", u"Y", 1, {1}},
      {u"Y + 1", u"R", u"B", 1, {}},
      {u"K~.Z * 2", u"M", u"Z", 0, {0, 1, 3}},
      {u"K~.Z * 2", u"M", u"Z", 1, {2, 4}},
      {u"K~.Z * 2", u"R", u"K", 2, {2}},
      {u"K~.Z * 2", u"M", u"A", 0, {}},
      {u"Site.Level + 1", u"Site", u"Level", -1, {0, 1, 2, 3, 4}},
      {u"view w(M, \"M.A == B\"); int main() { return w[0].Z; }", u"M", u"Z", 0, {0, 1}},
      {u"view w(M, \"M.A == B\"); int main() { return w[0].Z; }", u"M", u"Z", 1, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.script) + " / " + Narrow(k.field));
    ASSERT_EQ(SetX(k.script), "");
    const FileAddress at = k.record < 0 ? PropRecord() : std::u16string(k.table) == u"M" ? m_[k.record] : r_[k.record];
    EXPECT_EQ(Dependents(F(k.table, k.field), at), k.dependents);
  }
}

TEST_F(DependenciesTest, APerCellCalculatorIsADependentOnlyInItsOwnScriptsCellsOfItsOwnTable) {
  ASSERT_TRUE(F(u"R", u"W")->SetScriptField(true));
  ASSERT_TRUE(db_->CompileAll(nullptr, true));
  CDBField* w = F(u"R", u"W");
  // The wider cells moved the records.
  CFileAddressList moved;
  T(u"R")->GetAllInstanceRecords(&moved);
  ASSERT_EQ(moved.GetCount(), 5);
  for (int i = 0; i < 5; ++i) r_[static_cast<size_t>(i)] = moved[i];
  const FileAddress derived = Add(u"RD", {{u"K", 1}});
  auto setScriptID = [&](CDBTable* table, const FileAddress& at, int32_t id) {
    RecordFreeGuard record(table->CreateRecordMap(at));
    std::memcpy(w->Table() == table ? w->GetScriptPtr(record.get())
                                    : table->GetField(w->Index())->GetScriptPtr(record.get()),
                &id, sizeof id);
  };
  const int32_t ids[] = {5, 6, 5, -1, 5};
  for (int i = 0; i < 5; ++i) setScriptID(T(u"R"), r_[static_cast<size_t>(i)], ids[i]);
  setScriptID(T(u"RD"), derived, 5);

  std::unique_ptr<CCompilerInfo> unit = CompileScript(u"Y + K~.Z", db_.get(), T(u"R"), w, START_CALC);
  std::unique_ptr<CDBFieldCalculator> five = TakeScriptCalculator(unit.get(), w, 5);
  ASSERT_NE(five, nullptr);
  // As the per-cell script store registers its calculators.
  static_cast<CSchemaDatabase*>(db_.get())->RegisterCalculator(five.get());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Dependents(F(u"R", u"Y"), r_[static_cast<size_t>(i)], five.get()),
              ids[i] == 5 ? std::vector<int>{i} : std::vector<int>{});
  }
  EXPECT_EQ(Dependents(F(u"R", u"Y"), derived, five.get()), std::vector<int>{});
  EXPECT_EQ(Dependents(F(u"M", u"Z"), m_[0], five.get()), (std::vector<int>{0})) << "of R0, R1 and R3";
  // A registered calculator that goes takes its entries with it.
  five.reset();
  EXPECT_EQ(db_->RelFieldHash()->First(F(u"R", u"Y")), nullptr);
  EXPECT_EQ(db_->RelFieldHash()->First(F(u"M", u"Z")), nullptr);
}

TEST_F(DependenciesTest, AFiltersRebuildInfosNameTheRecordsThatSelectOrDropTheChangedRecord) {
  ASSERT_EQ(SetX(u"view w(M, \"M.A == B\"); int main() { return w.Count(); }"), "");
  CDBRelViewRebuildInfoHash* infos = db_->RelFilterRebuildInfoHash();
  CDBField* a = F(u"M", u"A");
  auto affected = [&](CDBField* field, CDBTable* table, const FileAddress& at) {
    std::vector<FileAddress> all;
    RecordFreeGuard record(table->CreateRecordMap(at));
    for (CDBRelViewRebuildInfo* info = infos->First(field); info != nullptr; info = infos->Next(info)) {
      CFileAddressList list;
      info->GetAffectedRecords(record.get(), &list);
      for (int i = 0; i < list.GetCount(); ++i) all.push_back(list[i]);
    }
    return RIndexes(all);
  };
  // M1's A is 10: R0 and R1 select it; at 20, R2 and R4 do.
  EXPECT_EQ(affected(a, T(u"M"), m_[0]), (std::vector<int>{0, 1}));
  {
    RecordFreeGuard m1(T(u"M")->CreateRecordMap(m_[0]));
    ASSERT_TRUE(a->SetInteger(m1.get(), 20));
  }
  EXPECT_EQ(affected(a, T(u"M"), m_[0]), (std::vector<int>{2, 4}));
  EXPECT_EQ(affected(a, T(u"M"), m_[1]), (std::vector<int>{})) << "no B is 40";
  // Changing B of a record rebuilds that record alone, not one of a derived table.
  EXPECT_EQ(affected(F(u"R", u"B"), T(u"R"), r_[3]), (std::vector<int>{3}));
  const FileAddress derived = Add(u"RD", {{u"K", 1}, {u"B", 10}});
  EXPECT_EQ(affected(F(u"R", u"B"), T(u"RD"), derived), (std::vector<int>{}));
  // The derived table's own field has no calculator, so its record is no
  // calculated record of this view even when its B selects the record.
  {
    RecordFreeGuard m2(T(u"M")->CreateRecordMap(m_[1]));
    ASSERT_TRUE(a->SetInteger(m2.get(), 10));
  }
  EXPECT_EQ(affected(a, T(u"M"), m_[1]), (std::vector<int>{0, 1}));
}

TEST_F(DependenciesTest, ARunListsTheFiltersRecordsInItsSlot) {
  // The calculator computes the count of M records whose A equals B.
  ASSERT_EQ(SetX(u"view w(M, \"M.A == B\"); "
                 u"int main() { SetInteger(w.Count() * 100 + w[0].ID); return 0; }"),
            "");
  CDBField* x = F(u"R", u"X");
  for (int i : {0, 2}) {
    RecordFreeGuard r(T(u"R")->CreateRecordMap(r_[i]));
    X()->Execute(r.get());
  }
  RecordFreeGuard r0(T(u"R")->CreateRecordMap(r_[0]));
  RecordFreeGuard r2(T(u"R")->CreateRecordMap(r_[2]));
  EXPECT_EQ(x->DirectGetInteger(r0.get()), 101);
  EXPECT_EQ(x->DirectGetInteger(r2.get()), 0);
}

TEST_F(DependenciesTest, ADelayedCalculationFieldFeedsNoCalculator) {
  ASSERT_TRUE(F(u"R", u"W")->SetScriptField(true));
  ASSERT_TRUE(db_->CompileAll(nullptr, true));
  CDBField* w = F(u"R", u"W");
  WString message;
  // A field that a calculator reads cannot be delayed.
  for (const char16_t* script : {u"W + 1", u"view w(R, \"R.W == Y\"); int main() { return w.Count(); }"}) {
    ASSERT_EQ(SetX(script), "");
    ASSERT_NE(X(), nullptr);
    EXPECT_FALSE(w->SetDelayCalc(message));
    EXPECT_FALSE(w->IsDelayCalc());
  }
  ASSERT_EQ(SetX(u""), "");
  ASSERT_TRUE(w->SetDelayCalc(message)) << Narrow(message);
  const std::u16string expected = u"字段W为延迟计算节点，不应该影响字段(R_X)结算";
  for (const char16_t* script : {u"W + 1", u"view w(R, \"R.W == Y\"); int main() { return w.Count(); }"}) {
    SCOPED_TRACE(Narrow(script));
    std::u16string thrown;
    try {
      SetX(script);
    } catch (const char16_t* text) {
      thrown = text;
    }
    EXPECT_EQ(Narrow(thrown), Narrow(expected));
    EXPECT_EQ(X(), nullptr);
    EXPECT_EQ(db_->RelFieldHash()->First(w), nullptr);
    EXPECT_EQ(db_->RelFilterRebuildInfoHash()->First(F(u"R", u"Y")), nullptr) << "nothing filed";
    EXPECT_EQ(w->CalcInputCount() + w->RebuildFlagCount(), 0);
  }
}

// S: C = P + 1, read by D = C + Q; U: the same fields, where nothing reads C.
// One edit's roots then mix cells of fields with and without dependents, of
// one table and of two with the same field indexes, in the order the
// changed cells come.
class RootsOfManyFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEngineInstalled);
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"S").Int(u"P").Int(u"Q").Int(u"C").Int(u"D")
        .Table(u"U").Int(u"P").Int(u"Q").Int(u"C").Int(u"D")
        .Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    const struct {
      const char16_t* table;
      const char16_t* field;
      const char16_t* script;
    } scripts[] = {
        {u"S", u"C", u"P + 1"}, {u"S", u"D", u"C + Q"}, {u"U", u"C", u"P + 1"}, {u"U", u"D", u"Q + 1"}};
    for (const auto& k : scripts) {
      CCompilerErrorList errors;
      vorntest::Field(db_, k.table, k.field)->SetCalculatorScript(k.script, errors);
      ASSERT_EQ(errors.Count(), 0) << Narrow(k.table) << "." << Narrow(k.field);
    }
    // The two tables' records interleave in the file.
    for (int i = 0; i < kRecords; ++i) {
      for (const char16_t* table : {u"S", u"U"}) {
        records_[table].push_back(calctest::AddRecord(db_, table, {{u"P", 0}, {u"Q", 0}}));
      }
    }
  }
  int Get(const char16_t* table, const char16_t* field, int i) {
    RecordFreeGuard record(vorntest::Table(db_, table)->CreateRecordMap(records_[table][static_cast<size_t>(i)]));
    return vorntest::Field(db_, table, field)->GetInteger(record.get());
  }
  void Set(const char16_t* table, const char16_t* field, int i, int value) {
    RecordFreeGuard record(vorntest::Table(db_, table)->CreateRecordMap(records_[table][static_cast<size_t>(i)]));
    EXPECT_TRUE(vorntest::Field(db_, table, field)->SetInteger(record.get(), value));
  }
  static constexpr int kRecords = 24;
  vorntest::DbFixture db_;
  std::map<std::u16string, std::vector<FileAddress>> records_;
};

TEST_F(RootsOfManyFieldsTest, EveryRootsDependentsRunAfterItWhateverTheRootsBeforeIt) {
  // Which inputs of record i the edit sets: P, Q or both, in runs that put
  // roots with and without dependents next to each other.
  const struct {
    const char* name;
    int (*which)(int i);  // bit 1: P, bit 2: Q
  } patterns[] = {
      {"alternating", [](int i) { return i % 2 == 0 ? 1 : 2; }},
      {"both, then one", [](int i) { return i % 3 == 0 ? 3 : 1 + i % 2; }},
      {"runs of four", [](int i) { return (i / 4) % 2 == 0 ? 1 : 2; }},
      // Every root a cell of C, in S with dependents and in U without.
      {"P only", [](int) { return 1; }},
  };
  int round = 0;
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    ++round;
    std::map<std::u16string, std::vector<int>> p, q;
    for (const char16_t* table : {u"S", u"U"}) {
      for (int i = 0; i < kRecords; ++i) {
        p[table].push_back(Get(table, u"P", i));
        q[table].push_back(Get(table, u"Q", i));
      }
    }
    db_->BeginEdit();
    for (int i = 0; i < kRecords; ++i) {
      for (const char16_t* table : {u"S", u"U"}) {
        // U's inputs the other way round, so its roots lie between S's.
        const int which = std::u16string(table) == u"S" ? pattern.which(i) : pattern.which(i + 1);
        if ((which & 1) != 0) Set(table, u"P", i, p[table][static_cast<size_t>(i)] = 100 * round + i);
        if ((which & 2) != 0) Set(table, u"Q", i, q[table][static_cast<size_t>(i)] = 1000 * round + 7 * i);
      }
    }
    ASSERT_TRUE(db_->EndEdit(u"set", u"set"));
    for (int i = 0; i < kRecords; ++i) {
      SCOPED_TRACE(i);
      const int sp = p[u"S"][static_cast<size_t>(i)];
      const int sq = q[u"S"][static_cast<size_t>(i)];
      EXPECT_EQ(Get(u"S", u"C", i), sp + 1);
      EXPECT_EQ(Get(u"S", u"D", i), sp + 1 + sq);
      EXPECT_EQ(Get(u"U", u"C", i), p[u"U"][static_cast<size_t>(i)] + 1);
      EXPECT_EQ(Get(u"U", u"D", i), q[u"U"][static_cast<size_t>(i)] + 1);
    }
  }
}

}  // namespace
