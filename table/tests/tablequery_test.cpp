// Table queries and the plain road of the query optimizer: compiled
// conditions that read no record or the record's fields, refusals that
// leave the list alone, row order, the narrow text form, and the
// per-record road with a condition node that reads the record from its
// slot.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/fileaddresslist.h"
#include "scriptdb/dbschema.h"
#include "table/queryoptimizer.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::SchemaBuilder;

// R (row numbers, tag) with the derived table RD; N (tag) has no rows.
class TableQueryTest : public ::testing::Test {
 public:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    SchemaBuilder(db_).Table(u"R").Int(u"tag").Derived(u"RD", u"R").Table(u"N").Int(u"tag").Build();
    // Adds the row number field, which conditions read as VRDRecNo. RD already exists at this
    // point, so the field is added to a table with a derived one.
    ASSERT_NE(T(u"R")->AddRecordNoField(true), nullptr);
  }
  CDBTable* T(const std::u16string& name) { return vorntest::Table(db_, name); }
  // The tag is set while the record is not yet part of the table, and the handle is given back
  // before AddRecord is called with the address. For RD the tag field is the one inherited from R.
  FileAddress Add(const std::u16string& table, int tag) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_TRUE(t->GetField(u"tag")->SetInteger(r, tag));
    r->Free();
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  // Copies the addresses out as the half-open range from the first item to the first plus the
  // count.
  static std::vector<FileAddress> Items(const CFileAddressList& list) {
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }

  vorntest::DbFixture db_;
};

TEST_F(TableQueryTest, AConditionThatReadsNoRecordListsAllOrNoneInRowOrder) {
  const FileAddress a = Add(u"R", 0);
  const FileAddress b = Add(u"RD", 1);
  const FileAddress c = Add(u"R", 2);
  // Row order differs from index order (R's records, then RD's).
  ASSERT_TRUE(T(u"R")->MoveReocrdToTargetRow(c, 0));
  // An address from another table, which a query on R cannot produce. Finding it still in front
  // shows that results are appended and the list is not cleared.
  const FileAddress earlier = Add(u"N", 9);
  struct Case {
    const char* name;
    const char16_t* condition;
    bool instanceOnly;
    std::vector<FileAddress> expected;  // after the earlier entry
  };
  // The records were added in the order a, b, c, and moving c to row 0 gives c, a, b. With own
  // records only, b drops out because it is stored in RD.
  const Case cases[] = {
      {"true", u"1 == 1", false, {c, a, b}},
      {"true, own records", u"2 > 1 && !false", true, {c, a}},
      {"false", u"1 == 2", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CFileAddressList list;
    list.Add(earlier);
    EXPECT_TRUE(T(u"R")->Query(k.condition, &list, k.instanceOnly));
    std::vector<FileAddress> expected{earlier};
    expected.insert(expected.end(), k.expected.begin(), k.expected.end());
    EXPECT_EQ(Items(list), expected);
  }
  CFileAddressList plain;
  // N has no row number field, so this covers listing without a row order.
  EXPECT_TRUE(T(u"N")->Query(u"1 == 1", &plain, false));
  EXPECT_EQ(Items(plain), (std::vector<FileAddress>{earlier}));
}

TEST_F(TableQueryTest, ConditionsReadTheFieldsOfEachRecord) {
  const FileAddress a = Add(u"R", 5);
  const FileAddress b = Add(u"RD", 3);
  const FileAddress c = Add(u"RD", 5);
  const FileAddress d = Add(u"R", 7);
  ASSERT_TRUE(T(u"R")->MoveReocrdToTargetRow(c, 0));  // rows: c a b d
  struct Case {
    const char16_t* condition;
    bool instanceOnly;
    std::vector<FileAddress> expected;
  };
  // The rows are c=0, a=1, b=2 and d=3, with tags 5, 5, 3 and 7. In the fifth case c and a pass
  // both parts, while b fails on its tag and d on its row. The repeated condition shows that a
  // record matching both sides of an or is listed once.
  const Case cases[] = {
      {u"tag == 5", false, {c, a}},
      {u"tag == 5 || tag == 5", false, {c, a}},
      {u"tag == 5 || tag == 7", false, {c, a, d}},
      {u"tag == 5", true, {a}},
      {u"tag > 3 && VRDRecNo < 2", false, {c, a}},
      {u"1 == 2 || tag == 3", false, {b}},
      {u"tag * 2 == 14 && !(tag == 5)", false, {d}},
      {u"tag == 4", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.condition, k.condition + std::char_traits<char16_t>::length(k.condition)));
    CFileAddressList list;
    EXPECT_TRUE(T(u"R")->Query(k.condition, &list, k.instanceOnly));
    EXPECT_EQ(Items(list), k.expected);
  }
}

TEST_F(TableQueryTest, RefusedConditionsReturnFalseAndLeaveTheListAlone) {
  const FileAddress a = Add(u"R", 0);
  struct Case {
    const char* name;
    std::function<bool(CFileAddressList*)> run;
  };
  CDBTable* r = T(u"R");
  // The casts choose between the wide and the narrow overload, which a bare nullptr would leave
  // ambiguous.
  const Case cases[] = {
      {"null text", [&](CFileAddressList* l) { return r->Query(static_cast<const char16_t*>(nullptr), l, false); }},
      {"null narrow text", [&](CFileAddressList* l) { return r->Query(static_cast<const char*>(nullptr), l, false); }},
      {"unparsable", [&](CFileAddressList* l) { return r->Query(u"1 ==", l, false); }},
      {"empty", [&](CFileAddressList* l) { return r->Query(u"", l, false); }},
      {"unknown name", [&](CFileAddressList* l) { return r->Query(u"nosuchname == 1", l, false); }},
      {"another table's field", [&](CFileAddressList* l) { return r->Query(u"N.tag == 1", l, false); }},
      {"its own table by name", [&](CFileAddressList* l) { return r->Query(u"R.tag == 0", l, false); }},
      // A lead byte of code page 936 with no second byte.
      {"narrow text outside code page 936", [&](CFileAddressList* l) { return r->Query("1 == 1 \x81", l, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a list with one entry, so a refusal that cleared the list or added to
    // it would show.
    CFileAddressList list;
    list.Add(a);
    EXPECT_FALSE(c.run(&list));
    EXPECT_EQ(Items(list), (std::vector<FileAddress>{a}));
  }
  // The condition is valid here, so the refusal comes from the missing list.
  EXPECT_FALSE(r->Query(u"1 == 1", nullptr, false));
  CFileAddressList list;
  // A complete two-byte character is accepted, so the narrow text refused above fails because of
  // its lone lead byte and not because it leaves ASCII.
  EXPECT_TRUE(r->Query("1 == 1 /* \xd0\xd0 */", &list, false)) << "a comment in code page 936";
  EXPECT_EQ(Items(list), (std::vector<FileAddress>{a}));
}

// True when the record in the slot has an even tag (reads the handle the
// optimizer put there, as a compiled field read does).
class EvenTagNode : public CExeNode {
 public:
  EvenTagNode(int slot, std::vector<CDBRecord*>* seen) : slot_(slot), seen_(seen) {}
  // A clone writes to the same vector, so evaluations are counted whichever copy of the node is
  // run.
  CExeNode* Clone(CExeNodeCloneInfo&) const override { return new EvenTagNode(slot_, seen_); }
  bool GetBool(CExeNodeRuntimeInfo* info) override {
    CDBRecord* record = nullptr;
    // The slot holds the bytes of a record pointer; copying them out avoids treating the frame
    // memory as an object of that type.
    std::memcpy(&record, info->SlotAddress(slot_, true), sizeof record);
    seen_->push_back(record);
    // The field is looked up through the record's own table, since a query on R also puts records
    // of RD into the slot.
    CDBTable* own = record->Table();
    return own->GetField(u"tag")->GetInteger(record) % 2 == 0;
  }

 private:
  int slot_;
  std::vector<CDBRecord*>* seen_;
};

class AcceptOnly : public CDBQueryPrecondition {
 public:
  explicit AcceptOnly(CDBTable* table) : table_(table) {}
  // Compares the exact table, so a record of a derived table is not accepted for its base.
  bool Accept(CDBRecord* record) override { return record->Table() == table_; }

 private:
  CDBTable* table_;
};

TEST_F(TableQueryTest, ThePlainRoadTestsEveryRecordThroughItsSlot) {
  std::vector<FileAddress> at;
  // Tags 0 to 2 go to R and 3 to 5 to RD, so at[i] is the record with tag i.
  for (int tag = 0; tag < 6; ++tag) at.push_back(Add(tag < 3 ? u"R" : u"RD", tag));
  CDBQueryOptimizer* optimizer = db_->QueryOptimizer();
  ASSERT_NE(optimizer, nullptr);
  std::vector<CDBRecord*> seen;
  constexpr int kSlot = 8;
  CExeNode* node = new EvenTagNode(kSlot, &seen);
  std::unique_ptr<CDBTableQueryInfo> plan(optimizer->GetQueryInfo(node, kSlot));
  // The test keeps ownership of the node; the optimizer gets a plain pointer, and the node has to
  // live through the queries below.
  std::unique_ptr<CExeNode> owned(node);
  ASSERT_NE(plan, nullptr);
  AcceptOnly onlyDerived(T(u"RD"));
  struct Case {
    const char* name;
    CDBQueryPrecondition* precondition;
    bool instanceOnly;
    std::vector<FileAddress> expected;
    size_t evaluated;
  };
  // For the family, 6 records are tested and tags 0, 2 and 4 pass. R alone gives 3 tests and tags
  // 0 and 2. With the precondition, the records of R are dropped before the node runs, so just 3,
  // 4 and 5 are tested and 4 passes.
  const Case cases[] = {
      {"family", nullptr, false, {at[0], at[2], at[4]}, 6},
      {"own records", nullptr, true, {at[0], at[2]}, 3},
      {"precondition first", &onlyDerived, false, {at[4]}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is shared by the cases, and its size is the number of evaluations checked below.
    seen.clear();
    CExeNodeRuntimeInfo run;
    run.BeginRun(16);
    CFileAddressList list;
    optimizer->Query(T(u"R"), plan.get(), node, &run, kSlot, c.precondition, nullptr, &list, c.instanceOnly);
    // Read before EndRun, while the frame still belongs to this run. Had the slot kept the last
    // record, later code could use a handle that has already been freed.
    CDBRecord* left = nullptr;
    std::memcpy(&left, run.SlotAddress(kSlot, true), sizeof left);
    run.EndRun();
    EXPECT_EQ(Items(list), c.expected);
    EXPECT_EQ(seen.size(), c.evaluated);
    EXPECT_EQ(left, nullptr) << "no freed handle stays in the frame";
  }
}

TEST_F(TableQueryTest, DatabasesShareTheDefaultOptimizerUntilOneIsRegistered) {
  vorntest::DbFixture other;
  EXPECT_EQ(db_->QueryOptimizer(), DefaultQueryOptimizer());
  EXPECT_EQ(other->QueryOptimizer(), DefaultQueryOptimizer());
  // A local object that is destroyed before the fixture's database, so it has to be unregistered
  // before the test ends.
  CDBDefaultQueryOptimizer own;
  db_->RegisterQueryOptimizer(&own);
  EXPECT_EQ(db_->QueryOptimizer(), &own);
  // Registration applies to one database and leaves the other on the shared default.
  EXPECT_EQ(other->QueryOptimizer(), DefaultQueryOptimizer());
  Add(u"R", 0);
  CFileAddressList list;
  EXPECT_TRUE(T(u"R")->Query(u"1 == 1", &list, false));
  EXPECT_EQ(list.GetCount(), 1);
  // Null brings back the default optimizer; it does not leave the database without one.
  db_->RegisterQueryOptimizer(nullptr);
  EXPECT_EQ(db_->QueryOptimizer(), DefaultQueryOptimizer());
}

}  // namespace
