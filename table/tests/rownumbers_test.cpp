// Row numbers: adding the field, numbering new records, inserting, deleting,
// moving and exchanging rows of a family with records in a derived table,
// undo and redo of each, and the refusals with their messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::SchemaBuilder;

constexpr const char16_t* kRowField = u"[VRDRecNo]";

class RowNumberTest;

// An operation on rows 0..5 (tags equal to rows) and the tags in row order
// after it.
struct RowCase {
  const char* name;
  std::function<bool(RowNumberTest&, const std::vector<FileAddress>&)> run;
  std::vector<int> expected;
};

// R (tag) with the derived table RD (extra); the row-number field is added
// once records exist. N has no row numbers. The database makes its command
// group at the compress level in force when the fixture is made.
class RowNumberTest : public ::testing::Test {
 public:
  RowNumberTest() : RowNumberTest(CCfgParamManager::GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL)) {}
  explicit RowNumberTest(uint64_t compressLevel) : level_(CFG_CMDLOG_COMPRESS_LEVEL, compressLevel) {}
  void SetUp() override {
    SchemaBuilder(db_).Table(u"R").Int(u"tag").Derived(u"RD", u"R").Int(u"extra").Table(u"N").Int(u"tag").Build();
  }
  CDBTable* T(const std::u16string& name) { return vorntest::Table(db_, name); }

  // Adds a record with that tag to the table.
  FileAddress Add(const std::u16string& table, int tag) {
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    SetTag(t, at, tag);
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  static void SetTag(CDBTable* t, const FileAddress& at, int tag) {
    CDBRecord* r = t->CreateRecordMap(at);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(t->GetField(u"tag")->SetInteger(r, tag));
    r->Free();
  }
  // Inserts a new record of the table, tagged 9, at the position's row.
  bool InsertNew(const std::u16string& table, const FileAddress& position) {
    const FileAddress fresh = T(table)->NewRecord();
    SetTag(T(table), fresh, 9);
    return T(u"R")->InsertRecord(fresh, position);
  }
  // Records tagged 0 .. n - 1, alternately in R and RD, numbered in that
  // order; their addresses by tag.
  std::vector<FileAddress> Family(int n) {
    std::vector<FileAddress> at;
    for (int tag = 0; tag < n; ++tag) at.push_back(Add(tag % 2 == 0 ? u"R" : u"RD", tag));
    return at;
  }
  // Tag -> row number of every record of R's family.
  std::vector<std::pair<int, int>> TagsAndRows() {
    CFileAddressList list;
    T(u"R")->GetAllRecords(&list);
    std::vector<std::pair<int, int>> out;
    for (int k = 0; k < list.GetCount(); ++k) {
      CDBRecord* r = T(u"R")->CreateRecordMap(list[k]);
      CDBTable* own = r->Table();
      out.emplace_back(own->GetField(u"tag")->GetInteger(r), own->GetField(kRowField)->GetInteger(r));
      r->Free();
    }
    return out;
  }
  // The tags in the listing's order, after checking that the listing is in
  // row order and the rows are 0 .. n - 1.
  std::vector<int> TagsInRowOrder() {
    std::vector<int> tags;
    const auto rows = TagsAndRows();
    for (size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].second, static_cast<int>(k)) << "tag " << rows[k].first;
      tags.push_back(rows[k].first);
    }
    return tags;
  }
  int RowOf(const FileAddress& at) {
    CDBRecord* r = T(u"R")->CreateRecordMap(at);
    const int row = r->Table()->GetField(kRowField)->GetInteger(r);
    r->Free();
    return row;
  }

  // Runs body inside one outer edit.
  bool InOneEdit(const std::function<bool()>& body) {
    db_->BeginEdit();
    const bool ok = body();
    return db_->EndEdit(u"撤销", u"重做") && ok;
  }

  // Each case on rows 0..5: the rows it gives, the rows before after undo,
  // its rows again after redo; then undone for the next case.
  void CheckUndoRedoOfEachCase(const std::vector<RowCase>& cases) {
    // Records move when the field is inserted: it comes first.
    ASSERT_NE(T(u"R")->AddRecordNoField(true), nullptr);
    const std::vector<FileAddress> at = Family(6);
    const std::vector<int> before{0, 1, 2, 3, 4, 5};
    for (const RowCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(TagsInRowOrder(), before);
      const int recordsBefore = T(u"R")->RecordCount();
      EXPECT_TRUE(c.run(*this, at));
      EXPECT_EQ(TagsInRowOrder(), c.expected);
      EXPECT_EQ(T(u"R")->RecordCount(), static_cast<int>(c.expected.size()));
      db_->Undo();
      EXPECT_EQ(TagsInRowOrder(), before);
      EXPECT_EQ(T(u"R")->RecordCount(), recordsBefore);
      db_->Redo();
      EXPECT_EQ(TagsInRowOrder(), c.expected);
      db_->Undo();
      EXPECT_FALSE(db_.Log().Has(u"失败")) << db_.Log().Text();
    }
    EXPECT_EQ(TagsInRowOrder(), before);
  }

  CScopedCfgValue level_;
  vorntest::DbFixture db_;
};

TEST_F(RowNumberTest, TheFieldIsAUniqueIndexAndNumbersTheRecordsInListingOrder) {
  Family(3);
  CDBField* field = T(u"R")->AddRecordNoField(true);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->Index(), 1);
  EXPECT_EQ(T(u"R")->GetRecordNoField(), field);
  EXPECT_EQ(T(u"RD")->FindField(kRowField), 1) << "derived tables inherit it";
  EXPECT_TRUE(field->IsIndexField());
  EXPECT_FALSE(field->IsDuplicate());
  // Numbered as the listing then runs: table by table.
  EXPECT_EQ(TagsInRowOrder(), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(T(u"R")->AddRecordNoField(true), nullptr);
  EXPECT_FALSE(T(u"RD")->CanAddRecordNoField());

  // A new record, in either table, takes the next number.
  Add(u"RD", 3);
  Add(u"R", 4);
  EXPECT_EQ(TagsInRowOrder(), (std::vector<int>{0, 2, 1, 3, 4}));
  // The unique index refuses a number another record holds.
  CFileAddressList list;
  T(u"R")->GetAllRecords(&list);
  CDBRecord* r = T(u"R")->CreateRecordMap(list[0]);
  EXPECT_FALSE(field->SetInteger(r, 2));
  r->Free();
  EXPECT_EQ(RowOf(list[0]), 0);

  db_.Reopen();
  EXPECT_EQ(TagsInRowOrder(), (std::vector<int>{0, 2, 1, 3, 4}));
}

TEST_F(RowNumberTest, OnADerivedTableTheFieldFollowsTheInheritedFields) {
  CDBField* field = T(u"RD")->AddRecordNoField(true);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->Index(), T(u"R")->FieldCount());
  EXPECT_EQ(T(u"RD")->GetField(u"extra")->Index(), field->Index() + 1);
  EXPECT_EQ(T(u"R")->GetRecordNoField(), nullptr);
  EXPECT_FALSE(T(u"R")->CanAddRecordNoField()) << "a derived table has the name";
}

// Only the whole name makes the row-number field: names it begins or ends
// are ordinary fields.
TEST_F(RowNumberTest, FieldsNamedLikeTheRowFieldAreNotIt) {
  CDBTable* n = T(u"N");
  for (const char16_t* name : {u"[VRDRecN", u"[VRDRecNo]x", u"VRDRecNo]", u"[VRDRecNo"}) {
    ASSERT_GE(n->AddField(name, FIELDTYPE_INT), 0) << "cannot add the field";
    EXPECT_EQ(n->GetRecordNoField(), nullptr);
  }
  CDBField* field = n->AddRecordNoField(true);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(n->GetRecordNoField(), field);
}

// Each operation on rows 0..5 (tags equal to rows), then undo and redo.
TEST_F(RowNumberTest, OperationsRenumberAndUndoRedoRestoreEveryRow) {
  CheckUndoRedoOfEachCase({
      {"insert before row 0",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.InsertNew(u"RD", at[0]); },
       {9, 0, 1, 2, 3, 4, 5}},
      {"insert before the last row",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.InsertNew(u"R", at[5]); },
       {0, 1, 2, 3, 4, 9, 5}},
      {"delete row 2", [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"R")->DeleteRecord(at[2]); },
       {0, 1, 3, 4, 5}},
      {"delete the last row",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"RD")->DeleteRecord(at[5]); },
       {0, 1, 2, 3, 4}},
      {"move row 4 to 1",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"R")->MoveReocrdToTargetRow(at[4], 1); },
       {0, 4, 1, 2, 3, 5}},
      {"move row 1 to 4",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"R")->MoveReocrdToTargetRow(at[1], 4); },
       {0, 2, 3, 4, 1, 5}},
      {"move row 5 to 0 through the derived table",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"RD")->MoveReocrdToTargetRow(at[5], 0); },
       {5, 0, 1, 2, 3, 4}},
      {"exchange rows 1 and 4",
       [](RowNumberTest& t, const std::vector<FileAddress>& at) { return t.T(u"R")->ExchangeRowno(at[1], at[4]); },
       {0, 4, 2, 3, 1, 5}},
  });
}

TEST_F(RowNumberTest, RefusalsLogTheirReasonAndChangeNothing) {
  ASSERT_NE(T(u"R")->AddRecordNoField(true), nullptr);
  const std::vector<FileAddress> at = Family(3);
  const FileAddress plain = Add(u"N", 7);
  const FileAddress alone = T(u"R")->NewRecord();
  const FileAddress nowhere{-1, 0};
  struct Case {
    const char* name;
    std::function<bool(RowNumberTest&)> run;
    std::vector<std::u16string> messages;
  };
  const Case cases[] = {
      {"move to its own row", [&](RowNumberTest& t) { return t.T(u"R")->MoveReocrdToTargetRow(at[1], 1); },
       {u"位置相同，MoveRecord失败！\n", u"制定行不合法或者不能移动记录！\n"}},
      {"move past the end", [&](RowNumberTest& t) { return t.T(u"R")->MoveReocrdToTargetRow(at[1], 3); },
       {u"移动位置越界，MoveReocrdToTargetRow失败！\n", u"制定行不合法或者不能移动记录！\n"}},
      {"move before row 0", [&](RowNumberTest& t) { return t.T(u"R")->MoveReocrdToTargetRow(at[1], -1); },
       {u"移动位置越界，MoveReocrdToTargetRow失败！\n"}},
      {"move an alone record", [&](RowNumberTest& t) { return t.T(u"R")->MoveReocrdToTargetRow(alone, 0); },
       {u"不能移动游离记录！\n"}},
      {"move in a table without rows", [&](RowNumberTest& t) { return t.T(u"N")->MoveReocrdToTargetRow(plain, 0); },
       {u"该表不存在行号字段，MoveRecord失败！\n"}},
      {"move a bad address", [&](RowNumberTest& t) { return t.T(u"R")->MoveReocrdToTargetRow(nowhere, 0); },
       {u"位置记录地址非法，MoveRecord失败！\n"}},
      {"insert at itself", [&](RowNumberTest& t) { return t.T(u"R")->InsertRecord(at[0], at[0]); },
       {u"待插入记录和位置记录重合，InsertRecord失败！\n"}},
      {"insert into a table without rows", [&](RowNumberTest& t) { return t.T(u"N")->InsertRecord(alone, plain); },
       {u"该表不存在行号字段，InsertRecord失败！\n"}},
      {"insert an added record", [&](RowNumberTest& t) { return t.T(u"R")->InsertRecord(at[2], at[0]); },
       {u"该记录疑似重复添加，AddRecord失败！\n"}},
      {"insert at an alone record",
       [&](RowNumberTest& t) { return t.T(u"R")->InsertRecord(t.T(u"R")->NewRecord(), alone); },
       {u"位置记录是游离记录，InsertRecord失败！\n"}},
      {"insert at a bad address", [&](RowNumberTest& t) { return t.T(u"R")->InsertRecord(alone, nowhere); },
       {u"位置记录地址非法，InsertRecord失败！\n"}},
      {"exchange with page -1", [&](RowNumberTest& t) { return t.T(u"R")->ExchangeRowno(at[0], nowhere); },
       {u"记录中有的Page不合法，两条记录交换失败！\n"}},
      {"exchange without rows", [&](RowNumberTest& t) { return t.T(u"N")->ExchangeRowno(plain, plain); },
       {u"记录所在表没有行号字段，两条记录交换失败！\n"}},
      {"exchange in a table of one record", [&](RowNumberTest& t) { return t.T(u"RD")->ExchangeRowno(at[1], at[1]); },
       {u"记录所在表的记录小于两条，两条记录交换失败！\n"}},
      {"exchange with a record of no listing", [&](RowNumberTest& t) { return t.T(u"R")->ExchangeRowno(at[0], alone); },
       {u"有记录未在addrList中找到，两条记录交换失败！\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    for (const std::u16string& m : c.messages) seen.push_back(db_.Log().CountOf(m));
    EXPECT_FALSE(c.run(*this));
    for (size_t k = 0; k < c.messages.size(); ++k) {
      EXPECT_EQ(db_.Log().CountOf(c.messages[k]), seen[k] + 1) << db_.Log().Text();
    }
    EXPECT_EQ(TagsInRowOrder(), (std::vector<int>{0, 1, 2}));
  }
}

// A host broke the sequence: a record holds the number a derived table's
// own family count + 100000 would give. The exchange parks above the
// defining family instead and succeeds.
TEST_F(RowNumberTest, AnExchangeOnASmallDerivedTableParksAboveTheDefiningFamily) {
  CDBField* field = T(u"R")->AddRecordNoField(true);
  ASSERT_NE(field, nullptr);
  const std::vector<FileAddress> at = Family(4);
  CDBRecord* r = T(u"R")->CreateRecordMap(at[2]);
  ASSERT_TRUE(field->SetInteger(r, T(u"RD")->RecordCount() + 100000));
  r->Free();
  EXPECT_TRUE(T(u"RD")->ExchangeRowno(at[1], at[3]));
  EXPECT_EQ(RowOf(at[1]), 3);
  EXPECT_EQ(RowOf(at[3]), 1);
  db_->Undo();
  EXPECT_EQ(RowOf(at[1]), 1);
  EXPECT_EQ(RowOf(at[3]), 3);
}

// The renumbering writes of an operation pass a number through several
// records (and a record through a parking number), so they must reach the
// command log one by one at every compress level: a merged write would undo
// or redo onto a number another record still holds. Single operations and
// edits of several, on rows 0..5 tagged by row.
class RowNumberAtLevel : public RowNumberTest, public ::testing::WithParamInterface<int> {
 public:
  RowNumberAtLevel() : RowNumberTest(static_cast<uint64_t>(GetParam())) {}
};

TEST_P(RowNumberAtLevel, UndoAndRedoGiveEveryRecordItsRowAndValues) {
  using Rows = const std::vector<FileAddress>&;
  CheckUndoRedoOfEachCase({
      {"insert before row 0", [](RowNumberTest& t, Rows at) { return t.InsertNew(u"RD", at[0]); },
       {9, 0, 1, 2, 3, 4, 5}},
      {"insert before row 3", [](RowNumberTest& t, Rows at) { return t.InsertNew(u"R", at[3]); },
       {0, 1, 2, 9, 3, 4, 5}},
      {"move row 4 to 1", [](RowNumberTest& t, Rows at) { return t.T(u"R")->MoveReocrdToTargetRow(at[4], 1); },
       {0, 4, 1, 2, 3, 5}},
      {"move row 1 to 4", [](RowNumberTest& t, Rows at) { return t.T(u"R")->MoveReocrdToTargetRow(at[1], 4); },
       {0, 2, 3, 4, 1, 5}},
      {"exchange rows 1 and 4", [](RowNumberTest& t, Rows at) { return t.T(u"R")->ExchangeRowno(at[1], at[4]); },
       {0, 4, 2, 3, 1, 5}},
      {"exchange rows 0 and 5", [](RowNumberTest& t, Rows at) { return t.T(u"R")->ExchangeRowno(at[5], at[0]); },
       {5, 1, 2, 3, 4, 0}},
      {"exchange rows 1 and 4 twice in one edit",
       [](RowNumberTest& t, Rows at) {
         return t.InOneEdit([&] { return t.T(u"R")->ExchangeRowno(at[1], at[4]) && t.T(u"R")->ExchangeRowno(at[1], at[4]); });
       },
       {0, 1, 2, 3, 4, 5}},
      {"exchange rows 1 and 4, then move row 0 to 5",
       [](RowNumberTest& t, Rows at) {
         return t.InOneEdit(
             [&] { return t.T(u"R")->ExchangeRowno(at[1], at[4]) && t.T(u"R")->MoveReocrdToTargetRow(at[0], 5); });
       },
       {4, 2, 3, 1, 5, 0}},
      {"exchange rows 1 and 4, then delete the record moved to 4",
       [](RowNumberTest& t, Rows at) {
         return t.InOneEdit([&] { return t.T(u"R")->ExchangeRowno(at[1], at[4]) && t.T(u"RD")->DeleteRecord(at[1]); });
       },
       {0, 4, 2, 3, 5}},
      {"insert before row 2, then change the new record's tag",
       [](RowNumberTest& t, Rows at) {
         return t.InOneEdit([&] {
           const FileAddress fresh = t.T(u"R")->NewRecord();
           SetTag(t.T(u"R"), fresh, 9);
           if (!t.T(u"R")->InsertRecord(fresh, at[2])) return false;
           SetTag(t.T(u"R"), fresh, 8);
           return true;
         });
       },
       {0, 1, 8, 2, 3, 4, 5}},
      {"insert before row 2, then delete the new record",
       [](RowNumberTest& t, Rows at) {
         return t.InOneEdit([&] {
           const FileAddress fresh = t.T(u"R")->NewRecord();
           SetTag(t.T(u"R"), fresh, 9);
           return t.T(u"R")->InsertRecord(fresh, at[2]) && t.T(u"R")->DeleteRecord(fresh);
         });
       },
       {0, 1, 2, 3, 4, 5}},
  });
}

INSTANTIATE_TEST_SUITE_P(CompressLevels, RowNumberAtLevel, ::testing::Values(0, 1, 2, 3));

}  // namespace
