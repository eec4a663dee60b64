// Per-cell scripts on a database: cells sharing stored items by text,
// reference counts and the stored chain across reopening, the undoable
// SetScript with its refusals, the null expression as a cell script,
// records that take their scripts along when deleted, undone or added, and
// the out-of-date marks of delayed calculation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/tests/cellscripttest.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/builtins.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/tests/includeschema.h"
#include "table/record.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;
using cellscripttest::SetDouble;

// Reaches the protected parts of a field.
struct FieldProbe : CDBField {
  // Naming the protected member through FieldProbe satisfies the access check, yet the pointer has
  // CDBField's type. It therefore works on a plain field, and no FieldProbe object is ever made.
  static void Direct(CDBField* f, CDBRecord* r, const WChar* text, CCompilerErrorList& errors) {
    (f->*&FieldProbe::DirectSetScript)(r, text, errors);
  }
  static int64_t NullID(CDBField* f) { return (f->*&FieldProbe::NullExprScriptID)(); }
};

// Records every update event of the database.
struct UpdateCounter : CUpdateRecordObserver {
  // The counters run for every event; db is used only with failEdit on and must be set before
  // that.
  int before = 0, after = 0;
  bool failEdit = false;
  CDatabase* db = nullptr;
  void BeforeUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override { ++before; }
  void AfterUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override {
    ++after;
    // An error added to the edit's list during the update makes the running edit fail, which is
    // how a test provokes a rollback.
    if (failEdit) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"refused"));
  }
};

// Table P: a (int), c (double, script field); Q derives from P.
class CellScriptTest : public ::testing::Test {
 protected:
  // The setter must be known to the compiler before CompileAll, as the calculation of a bare
  // expression ends in a call to it.
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    g_Compiler.RegisterFunc(u"ThisFieldRecord_SetDouble", reinterpret_cast<void*>(&SetDouble));
    SchemaBuilder(db_).Table(u"P").Int(u"a").Double(u"c", vorntest::ScriptField).Derived(u"Q", u"P").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
  }
  CDBTable* T(const char16_t* name = u"P") { return vorntest::Table(db_, name); }
  CDBField* C(const char16_t* table = u"P") { return T(table)->GetField(u"c"); }
  CFieldScriptSet* Set(const char16_t* table = u"P") { return C(table)->ScriptSet(); }
  CBlock* Block() { return T()->DatabaseBlock(); }
  // An added record with a = value.
  CDBRecord* Add(int a, const char16_t* table = u"P") {
    const FileAddress at = T(table)->NewRecord();
    CDBRecord* r = T(table)->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    // The value is in place before AddRecord, so a script calculated on adding already sees it.
    T(table)->GetField(u"a")->DirectSetInteger(r, a);
    EXPECT_TRUE(T(table)->AddRecord(at, false));
    // The fixture keeps the mapped record and frees it in FreeRecords; tests must not free it
    // themselves.
    records_.push_back(r);
    return r;
  }
  // Maps a record of P that need not be added yet, for tests that prepare a cell before AddRecord.
  CDBRecord* Map(const FileAddress& at) {
    CDBRecord* r = T()->CreateRecordMap(at);
    records_.push_back(r);
    return r;
  }
  // Takes the field from the record's own table, so a record of Q uses Q's field. The error count
  // is checked as well because SetScript also returns true when the text does not compile.
  bool Script(CDBRecord* r, const char16_t* text) {
    CCompilerErrorList errors;
    const bool done = r->Table()->GetField(u"c")->SetScript(r, text, errors);
    EXPECT_EQ(errors.Count(), 0);
    return done;
  }
  // The raw slot: -1 for no script, the ID itself when clean, or -ID - 2 when dirty, so ID 0 turns
  // into -2.
  int32_t Slot(CDBRecord* r) { return utilon::Load<int32_t>(r->Table()->GetField(u"c")->GetScriptPtr(r)); }
  double Value(CDBRecord* r) { return r->Table()->GetField(u"c")->DirectGetDouble(r); }
  // The stored chain from the descriptor, in order.
  std::vector<FieldScriptItemStru> Chain(const char16_t* table = u"P") {
    std::vector<FieldScriptItemStru> items;
    // The bound of 100 ends the walk on a looping chain; an unreadable item ends it early, and the
    // size checks in the tests then fail.
    for (FileAddress at = C(table)->GetFieldStru()->firstScriptAddr; !at.IsNull() && items.size() < 100;) {
      const char* data = Block()->GetData(at);
      if (data == nullptr) break;
      FieldScriptItemStru item;
      std::memcpy(&item, data, sizeof item);
      Block()->ReleaseData(at, false);
      items.push_back(item);
      at = item.next;
    }
    return items;
  }
  // To be called before mapped records are deleted or the database is reopened. Clearing the list
  // keeps TearDown from freeing them twice.
  void FreeRecords() {
    for (CDBRecord* r : records_) r->Free();
    records_.clear();
  }
  void TearDown() override { FreeRecords(); }

  // Declared before schema_, so the database is open when the schema with the setter unit is made,
  // and outlives it.
  DbFixture db_;
  vorntest::SchemaWithInclude schema_{cellscripttest::kSetterUnit};
  std::vector<CDBRecord*> records_;
};

TEST_F(CellScriptTest, CellsWithOneTextShareAnItemThatGoesWithItsLastCell) {
  CDBRecord* r1 = Add(3);
  CDBRecord* r2 = Add(10);
  ASSERT_TRUE(Script(r1, u"a * 2 + 1"));
  ASSERT_TRUE(Script(r2, u"a * 2 + 1"));
  // The value is calculated as part of SetScript: 3 * 2 + 1 = 7 here, and 10 * 2 + 1 = 21 for the
  // second cell.
  EXPECT_EQ(Value(r1), 7);
  EXPECT_EQ(Value(r2), 21);
  ASSERT_EQ(Set()->Count(), 1);
  CFieldScriptItem* item = Set()->Newest();
  // The second cell found the item by its text and raised the count instead of adding another
  // item.
  EXPECT_EQ(item->RefCount(), 2);
  EXPECT_EQ(C()->GetScriptID(r1), C()->GetScriptID(r2));
  EXPECT_EQ(C()->GetScriptID(r1), item->ID());
  EXPECT_NE(C()->GetRecordCalculator(r1), nullptr);
  EXPECT_EQ(C()->GetScript(r1), u"a * 2 + 1");

  // The same text again changes nothing.
  ASSERT_TRUE(Script(r1, u"a * 2 + 1"));
  EXPECT_EQ(Set()->Newest()->RefCount(), 2);

  // Blanks and comments remove the script: -1 in the slot.
  ASSERT_TRUE(Script(r1, u"  // none"));
  EXPECT_EQ(Slot(r1), -1);
  // The item stays, since r2 still names it; it goes only when the count falls from 1 to 0.
  EXPECT_EQ(Set()->Newest()->RefCount(), 1);
  ASSERT_TRUE(Script(r2, u""));
  EXPECT_EQ(Set()->Count(), 0);
  EXPECT_TRUE(C()->GetFieldStru()->firstScriptAddr.IsNull());
  EXPECT_EQ(C()->GetRecordCalculator(r2), nullptr);
  EXPECT_EQ(C()->ScriptSize(r2), 1);
}

TEST_F(CellScriptTest, TheChainKeepsCreationOrderAndIDsGoOnAfterReopening) {
  CDBRecord* r[3] = {Add(1), Add(2), Add(3)};
  const char16_t* texts[3] = {u"a + 1", u"a + 2", u"a + 3"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Script(r[i], texts[i]));
  std::vector<FieldScriptItemStru> chain = Chain();
  ASSERT_EQ(chain.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // IDs start at 0 in a new field and new items join the end of the chain, so position and ID
    // agree.
    EXPECT_EQ(chain[i].scriptID, i);
    EXPECT_EQ(chain[i].hash, CalcScriptHash(texts[i]));
    EXPECT_EQ(chain[i].refCount, 1);
    EXPECT_TRUE(chain[i].spare.IsNull());
  }
  // The newest goes.
  ASSERT_TRUE(Script(r[2], u""));
  chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  // Removing the last item must also end the link of the one before it, or the chain would lead to
  // freed space.
  EXPECT_TRUE(chain[1].next.IsNull());
  const FileAddress head = C()->GetFieldStru()->firstScriptAddr;
  // The mapped records belong to the database about to close, so they are released first.
  FreeRecords();

  db_.Reopen();
  ASSERT_TRUE(db_->CompileAll(nullptr, true));
  std::vector<FieldScriptItemStru> again = Chain();
  ASSERT_EQ(again.size(), 2u);
  // Compares whole items, links and text addresses included: loading and compiling must not
  // rewrite the stored chain.
  EXPECT_EQ(std::memcmp(again.data(), chain.data(), 2 * sizeof(FieldScriptItemStru)), 0);
  EXPECT_EQ(C()->GetFieldStru()->firstScriptAddr, head);
  EXPECT_EQ(Set()->Count(), 2);
  // The next ID follows the highest one stored, 1 + 1 = 2. The removed item's ID 2 is therefore
  // given out again, which is harmless as no cell names it any more.
  EXPECT_EQ(Set()->NextID(), 2);
  EXPECT_NE(Set()->Find(1), nullptr);
  EXPECT_NE(Set()->Find(1)->Calculator(), nullptr);  // compiled again
  EXPECT_EQ(Set()->Find(2), nullptr);
  // Looking up by hash and text leads to the same item as looking up by ID.
  EXPECT_EQ(Set()->Find(CalcScriptHash(u"a + 2"), u"a + 2"), Set()->Find(1));

  CDBRecord* fresh = Add(5);
  ASSERT_TRUE(Script(fresh, u"a + 4"));
  EXPECT_EQ(C()->GetScriptID(fresh), 2);
  EXPECT_EQ(Value(fresh), 9);
}

// Removes the first, middle and last of three items in turn. Each is a different unlinking: the
// descriptor's head moves, two neighbours are joined, or the new last item ends the chain.
TEST_F(CellScriptTest, DeletingAnyItemKeepsTheChainWhole) {
  struct Case {
    int gone;
    std::vector<int64_t> left;
  } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gone);
    CDBRecord* r[3] = {Add(1), Add(2), Add(3)};
    // A later round may start at a higher ID, so the IDs are compared relative to the first one of
    // the round.
    const int64_t base = Set()->NextID();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Script(r[i], (u"a + " + std::u16string(1, u'1' + i)).c_str()));
    ASSERT_TRUE(Script(r[c.gone], u""));
    std::vector<int64_t> ids;
    for (const FieldScriptItemStru& item : Chain()) ids.push_back(item.scriptID - base);
    EXPECT_EQ(ids, c.left);
    EXPECT_EQ(Set()->Count(), 2);
    // Empties the field for the next round. One of the cells has no script already, and removing
    // it again must still succeed.
    for (CDBRecord* rec : r) ASSERT_TRUE(Script(rec, u""));
    EXPECT_TRUE(C()->GetFieldStru()->firstScriptAddr.IsNull());
  }
}

TEST_F(CellScriptTest, UndoAndRedoGiveTheCellItsScriptAndValueBack) {
  CDBRecord* r = Add(4);
  ASSERT_TRUE(C()->SetDouble(r, 1.5));
  ASSERT_TRUE(Script(r, u"a * 2 + 1"));
  EXPECT_EQ(Value(r), 9);
  db_->Undo();
  // Undo has to restore three things together: the slot, the value from before the calculation,
  // and the set without the item.
  EXPECT_EQ(Slot(r), -1);
  EXPECT_EQ(Value(r), 1.5);
  EXPECT_EQ(Set()->Count(), 0);
  db_->Redo();
  EXPECT_EQ(C()->GetScript(r), u"a * 2 + 1");
  EXPECT_EQ(Value(r), 9);
  // Redo makes the item again with one user; a count of 2 would keep it alive after its only cell
  // lets go.
  EXPECT_EQ(Set()->Newest()->RefCount(), 1);

  // A value written over the script removes it, and the undo brings it back.
  ASSERT_TRUE(C()->SetDouble(r, 2.5));
  EXPECT_EQ(Slot(r), -1);
  EXPECT_EQ(Set()->Count(), 0);
  db_->Undo();
  EXPECT_EQ(C()->GetScript(r), u"a * 2 + 1");
  // The calculated 4 * 2 + 1 = 9 is back, not the 2.5 written over it.
  EXPECT_EQ(Value(r), 9);
}

TEST_F(CellScriptTest, RefusalsAndFailuresLeaveTheCellAsItWas) {
  CDBRecord* r = Add(4);
  ASSERT_TRUE(Script(r, u"a + 1"));
  CCompilerErrorList errors;
  // Not a script field, null text: false, nothing logged.
  EXPECT_FALSE(T()->GetField(u"a")->SetScript(r, u"1", errors));
  EXPECT_FALSE(C()->SetScript(r, nullptr, errors));
  // A field without scripts answers -1, and it is this call that logs the message looked for next.
  EXPECT_EQ(T()->GetField(u"a")->GetScriptID(r), -1);
  EXPECT_TRUE(db_.Log().Has(u"非脚本字段获取脚本ID失败"));

  // A compile error with the database caring: the errors, the cell as it was.
  EXPECT_TRUE(C()->SetScript(r, u"a * * 2", errors));
  // SetScript returned true although nothing was stored, so a caller has to look at the error list
  // to learn of a compile error.
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_GT(errors.GetError(0)->position, 0);
  EXPECT_EQ(C()->GetScript(r), u"a + 1");
  EXPECT_EQ(Set()->Count(), 1);
  // Not caring: stored, attached, no calculator.
  db_->SetCareCompileScriptError(false);
  EXPECT_TRUE(C()->SetScript(r, u"a * * 2", errors));
  db_->SetCareCompileScriptError(true);
  // The list still held the error of the previous call, so SetScript empties it before it starts.
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_EQ(C()->GetScript(r), u"a * * 2");
  EXPECT_EQ(C()->GetRecordCalculator(r), nullptr);
  // The broken text replaced a + 1 as the cell's script, and the old item went with its only user.
  EXPECT_EQ(Set()->Count(), 1);

  // A failed edit is rolled back: the old script and value return.
  ASSERT_TRUE(Script(r, u"a + 1"));
  UpdateCounter counter;
  counter.db = db_.get();
  counter.failEdit = true;
  db_->RegisterUpdateRecordObserver(&counter);
  // The script compiles, but the observer's error fails the edit. The rollback must also take away
  // the item made for a + 100, and the value stays 4 + 1 = 5.
  EXPECT_FALSE(C()->SetScript(r, u"a + 100", errors));
  // The observer is registered by pointer to a local, so it is removed before that goes out of
  // scope.
  db_->UnregisterUpdateRecordObserver(&counter);
  EXPECT_TRUE(db_.Log().Has(u"该单元格设置脚本后解算失败！\n"));
  EXPECT_EQ(C()->GetScript(r), u"a + 1");
  EXPECT_EQ(Value(r), 5);
  EXPECT_EQ(Set()->Count(), 1);
  EXPECT_EQ(Set()->Newest()->RefCount(), 1);
}

// With relationships forbidden SetScript refuses before touching the cell, so even a text as
// simple as 1 leaves the slot at -1.
TEST(CellScriptNoRelationships, SetScriptIsRefusedWithItsMessages) {
  DbFixture db(vorntest::DbOptions().Relationships(false));
  SchemaBuilder(db).Table(u"P").Int(u"a").Double(u"c", vorntest::ScriptField).Build();
  CDBTable* t = vorntest::Table(db, u"P");
  const FileAddress at = t->NewRecord();
  ASSERT_TRUE(t->AddRecord(at, false));
  CDBRecord* r = t->CreateRecordMap(at);
  CCompilerErrorList errors;
  EXPECT_FALSE(t->GetField(u"c")->SetScript(r, u"1", errors));
  ASSERT_EQ(errors.Count(), 1);
  // Position -1 marks an error that belongs to no place in the text, unlike a compile error, whose
  // position is above 0 in the test before.
  EXPECT_EQ(errors.GetError(0)->position, -1);
  EXPECT_EQ(std::u16string(errors.GetError(0)->text), u"当前数据库禁止了关联关系，因此不能编辑脚本");
  EXPECT_TRUE(db.Log().Has(u"该单元格设置脚本失败，因为数据库禁止了关联关系！\n"));
  EXPECT_EQ(t->GetField(u"c")->GetScriptID(r), -1);
  r->Free();
}

TEST_F(CellScriptTest, DeletedRecordsLetTheirItemsGoAndUndoneDeletesTakeThemBack) {
  CDBRecord* r1 = Add(1);
  CDBRecord* r2 = Add(2);
  ASSERT_TRUE(Script(r1, u"a + 10"));
  ASSERT_TRUE(Script(r2, u"a + 10"));
  // The addresses are copied while the records are still mapped, because the deletes come after
  // the records are freed.
  const FileAddress at1 = r1->Addr(), at2 = r2->Addr();
  FreeRecords();
  ASSERT_TRUE(T()->DeleteRecord(at1));
  ASSERT_EQ(Set()->Count(), 1);
  // Deleting a record counts as its cell letting go: 2 falls to 1 here and to 0 with the second
  // delete.
  EXPECT_EQ(Set()->Newest()->RefCount(), 1);
  ASSERT_TRUE(T()->DeleteRecord(at2));
  EXPECT_EQ(Set()->Count(), 0);
  // Undoes only the second delete. Its item was already gone, so it has to come back with a count
  // of 1, in the set and in the stored chain alike.
  db_->Undo();
  ASSERT_EQ(Set()->Count(), 1);
  EXPECT_EQ(Set()->Newest()->RefCount(), 1);
  std::vector<FieldScriptItemStru> chain = Chain();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].refCount, 1);
}

// Deleting the field or its table lets the stored items and their texts go:
// the next items of their sizes take the same places.
TEST_F(CellScriptTest, DeletingTheFieldOrTheTableFreesItsItems) {
  for (const bool wholeTable : {false, true}) {
    SCOPED_TRACE(wholeTable);
    SchemaBuilder(db_).Table(u"S").Int(u"a").Double(u"c", vorntest::ScriptField).Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    CDBRecord* r[2] = {Add(1, u"S"), Add(2, u"S")};
    ASSERT_TRUE(Script(r[0], u"a + 1"));
    ASSERT_TRUE(Script(r[1], u"a + 2"));
    std::vector<FileAddress> items, texts;
    // Walks the chain by hand because Chain() returns the items without their addresses, which are
    // needed here.
    for (FileAddress at = C(u"S")->GetFieldStru()->firstScriptAddr; !at.IsNull();) {
      items.push_back(at);
      FieldScriptItemStru item;
      std::memcpy(&item, Block()->GetData(at), sizeof item);
      Block()->ReleaseData(at, false);
      texts.push_back(item.text);
      at = item.next;
    }
    ASSERT_EQ(items.size(), 2u);
    FreeRecords();
    const int index = T(u"S")->Index();
    // Read before the delete, while the text still exists. Both texts are five characters long, so
    // one size serves for both.
    const int textSize = Block()->Size(texts[0]);
    ASSERT_TRUE(wholeTable ? db_->DeleteTable(index) : T(u"S")->DeleteField(C(u"S")->Index()));
    // A free slot is taken before the block grows, so the freed places come
    // back among enough new items of their sizes.
    for (const std::vector<FileAddress>* freed : {&items, &texts}) {
      const int size = freed == &items ? static_cast<int>(sizeof(FieldScriptItemStru)) : textSize;
      std::vector<FileAddress> taken;
      size_t found = 0;
      // Allocates until each freed address has come back; the limit of 4000 turns a leak into a
      // failed check instead of an endless loop.
      while (found < freed->size() && taken.size() < 4000) {
        taken.push_back(Block()->Alloc(size));
        found += std::count(freed->begin(), freed->end(), taken.back());
      }
      EXPECT_EQ(found, freed->size());
      // Gives back what the search took, so that the next search does not start from a block
      // filled by this one.
      for (const FileAddress& at : taken) Block()->Free(at);
    }
    // In the first round only the field went, so the table goes too and the second round can build
    // S anew.
    if (!wholeTable) {
      ASSERT_TRUE(db_->DeleteTable(index));
    }
  }
}

TEST_F(CellScriptTest, ARecordOfADerivedTableKeepsItsScriptInItsOwnTable) {
  CDBRecord* q = Add(6, u"Q");
  ASSERT_TRUE(Script(q, u"a - 1"));
  EXPECT_EQ(Value(q), 5);
  // The item is stored with the table of the record, not with the one that defines the field, so
  // P's set and chain stay empty.
  EXPECT_EQ(Set(u"Q")->Count(), 1);
  EXPECT_EQ(Set(u"P")->Count(), 0);
  EXPECT_TRUE(C(u"P")->GetFieldStru()->firstScriptAddr.IsNull());
  // Through the parent's field the same cell is reached.
  EXPECT_EQ(C(u"P")->GetScript(q), u"a - 1");
  EXPECT_EQ(Chain(u"Q").size(), 1u);
}

TEST_F(CellScriptTest, TheNullExpressionBecomesTheScriptOfNullCells) {
  // The stored form of a null expression: "[]" and the expression.
  FieldStru* stru = C()->GetFieldStru();
  // The descriptor is changed in place, so the field must then be told that its data changed.
  stru->nullExpr = StoreNewText(Block(), u"[]a+1");
  C()->SetDataChanged();
  CDBRecord* fresh = Add(2);
  EXPECT_EQ(C()->GetScript(fresh), u"[]a+1");
  // A cell whose script is the null expression counts as null even though it holds a calculated
  // value, here 2 + 1 = 3.
  EXPECT_TRUE(C()->IsDataNull(fresh));
  ASSERT_EQ(Set()->Count(), 1);
  // The field remembers which item stands for its null expression, so later null cells can share
  // it.
  EXPECT_EQ(FieldProbe::NullID(C()), Set()->Newest()->ID());
  EXPECT_EQ(Value(fresh), 3);  // calculated once the record is added

  // SetNull on a cell with a value gives it the same item.
  CDBRecord* other = Add(7);
  ASSERT_TRUE(C()->SetDouble(other, 1));
  // A plain value drops the null expression's script from the cell; the item lives on through the
  // other cell.
  EXPECT_EQ(Slot(other), -1);
  ASSERT_TRUE(C()->SetNull(other));
  EXPECT_EQ(C()->GetScriptID(other), C()->GetScriptID(fresh));
  EXPECT_EQ(Set()->Newest()->RefCount(), 2);
  EXPECT_EQ(Value(other), 8);

  // Deleting the null-expression item clears the mark.
  ASSERT_TRUE(Script(fresh, u""));
  ASSERT_TRUE(Script(other, u""));
  // With both users gone the item is deleted. An ID kept here would name an item that no longer
  // exists.
  EXPECT_EQ(FieldProbe::NullID(C()), -1);
}

TEST_F(CellScriptTest, AnAddedCellWhoseScriptDoesNotCompileBecomesNullOnRequest) {
  db_->SetCareCompileScriptError(false);
  for (bool nullUncalculable : {true, false}) {
    SCOPED_TRACE(nullUncalculable);
    const FileAddress at = T()->NewRecord();
    // Only mapped, not added: the broken script must be in the cell before AddRecord tries to
    // calculate it.
    CDBRecord* r = Map(at);
    // A real value first, so that a null afterwards can come only from AddRecord.
    C()->DirectSetDouble(r, 5);
    CCompilerErrorList errors;
    FieldProbe::Direct(C(), r, u"a * * 2", errors);
    ASSERT_NE(Slot(r), -1);
    // With true, a cell that cannot be calculated is made null; with false it is left as not null.
    // The script stays in both rounds.
    ASSERT_TRUE(T()->AddRecord(at, nullUncalculable));
    EXPECT_EQ(C()->DirectGetNull(r), nullUncalculable);
    EXPECT_EQ(C()->GetScript(r), u"a * * 2");
  }
  db_->SetCareCompileScriptError(true);
}

TEST_F(CellScriptTest, DirtyMarksRaiseUpdateEventsOnlyForAddedRecords) {
  CDBRecord* r = Add(1);
  ASSERT_TRUE(Script(r, u"a + 1"));
  const int id = C()->GetScriptID(r);
  UpdateCounter counter;
  db_->RegisterUpdateRecordObserver(&counter);
  C()->SetDirty(r);
  EXPECT_EQ(Slot(r), CalcDirtyScriptID(id));
  EXPECT_TRUE(C()->IsDirty(r));
  // GetScriptID gives the clean ID whatever the form in the slot, so callers need not know of the
  // dirty mark.
  EXPECT_EQ(C()->GetScriptID(r), id);
  C()->SetDirty(r);  // stays dirty, events all the same
  EXPECT_EQ(Slot(r), CalcDirtyScriptID(id));
  EXPECT_EQ(counter.before, 2);
  EXPECT_EQ(counter.after, 2);
  C()->CleanScriptID(r);
  EXPECT_EQ(Slot(r), id);
  EXPECT_FALSE(C()->IsDirty(r));

  CDBRecord* alone = Map(T()->NewRecord());
  CCompilerErrorList errors;
  FieldProbe::Direct(C(), alone, u"a + 1", errors);
  C()->SetDirty(alone);
  EXPECT_TRUE(C()->IsDirty(alone));
  // Still 2: neither CleanScriptID nor marking a record that was never added raised an event.
  EXPECT_EQ(counter.after, 2);
  db_->UnregisterUpdateRecordObserver(&counter);
}

TEST_F(CellScriptTest, TheBuiltInSetterGivesTheCellItsScript) {
  CDBRecord* r = Add(20);
  CString text(u"a / 4");
  // The built-in goes the way of SetScript, calculation included: 20 / 4 = 5.
  Field_SetScript(C(), r, &text);
  EXPECT_EQ(C()->GetScript(r), u"a / 4");
  EXPECT_EQ(Value(r), 5);
}

}  // namespace
