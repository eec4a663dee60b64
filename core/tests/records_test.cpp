// The record life cycle through a database: creating alone records, adding
// them with InnerIDs and index keys, deleting and clearing them, each as an
// undoable edit; refusals that leave no trace; the aggregation cascade;
// observers and command-log callbacks; the record cache; a power cut in the
// middle of a large edit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/indexkeys.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;

// GetAllRecords on a parent table takes in the records of its derived tables; instanceOnly leaves
// those out. With two records in Base and one in Child, Records(base_) has 3 addresses and
// Records(base_, true) has 2.
std::vector<FileAddress> Records(CDBTable* t, bool instanceOnly = false) {
  CFileAddressList list;
  if (instanceOnly) t->GetAllInstanceRecords(&list); else t->GetAllRecords(&list);
  std::vector<FileAddress> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list[i]);
  return out;
}

// Every test starts with the table Base and the table Child derived from it. Child inherits Base's
// fields at the same numbers, so key_, value_ and big_ work on both tables, while extra_ is valid
// on Child only.
class RecordsTest : public ::testing::Test {
 protected:
  explicit RecordsTest(bool recordCache = false) : db_(vorntest::DbOptions().RecordCache(recordCache)) {}
  void SetUp() override {
    base_ = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base_, nullptr);
    key_ = base_->AddField(u"Key", FIELDTYPE_INT);
    value_ = base_->AddField(u"Value", FIELDTYPE_DOUBLE);
    big_ = base_->AddField(u"Big", FIELDTYPE_INT64);
    // An index that forbids duplicates makes Key unique, and it covers the whole family: a 5 held
    // in Base refuses a 5 in Child.
    SetStru(base_, key_, [](FieldStru* s) {
      s->isIndex = 1;
      s->isDuplicate = 0;
    });
    child_ = db_->GetTable(db_->AddTable(u"Child", TABLETYPE_NORMAL, base_));
    ASSERT_NE(child_, nullptr);
    extra_ = child_->AddField(u"Extra", FIELDTYPE_INT);
  }
  // Table pointers belong to the closed database, so they are looked up again by name; field
  // numbers stay valid. A fixture or test with further tables must look those up itself after this
  // call.
  void Reopen() {
    db_.Reopen();
    base_ = db_->GetTable(u"Base");
    child_ = db_->GetTable(u"Child");
  }
  // The callback writes straight into the field's structure, which the field cannot notice by
  // itself, so SetDataChanged has to follow within the same atom.
  template <typename Fn>
  void SetStru(CDBTable* t, int field, Fn&& fn) {
    db_->BeginAtom();
    CDBField* f = t->GetField(field);
    fn(f->GetFieldStru());
    f->SetDataChanged();
    db_->EndAtom();
  }
  // A new alone record of t with Key = key, Value = key / 2, Big = key * 1e9.
  FileAddress NewWith(CDBTable* t, int key) {
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return at;
    // The guard gives the handle back on every way out. A handle left mapped could make a later
    // DeleteRecord of this record throw, as
    // AMappedRecordCannotBeDeletedAndTheRefusalChangesNothing shows.
    RecordFreeGuard free(r);
    db_->BeginAtom();
    t->GetField(key_)->DirectSetInteger(r, key);
    t->GetField(value_)->DirectSetDouble(r, key / 2.0);
    // The key is widened before the multiplication, because from 3 on the product no longer fits a
    // 32-bit int: key 7 gives 7000000000.
    t->GetField(big_)->DirectSetInt64(r, int64_t{key} * 1000000000);
    db_->EndAtom();
    return at;
  }
  // A refused add is reported as a test failure but does not stop the test, and the address is
  // returned even then. Tests that expect a refusal call NewWith and AddRecord themselves.
  FileAddress Add(CDBTable* t, int key) {
    const FileAddress at = NewWith(t, key);
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  // A row holds what identifies a record apart from its address. Undo and redo may put a record at
  // another address, so comparing rows before and after still works, and tableID shows whether it
  // came back in the right table.
  struct Row {
    int64_t id;
    int key;
    double value;
    int64_t big;
    int tableID;
    bool operator==(const Row&) const = default;
  };
  Row Read(CDBTable* t, const FileAddress& at) {
    CDBRecord* r = t->CreateRecordMap(at);
    // An address that maps nothing gives -99 for the InnerID and the table. This cannot be
    // mistaken for an alone record, whose InnerID reads as -1.
    if (r == nullptr) return Row{-99, 0, 0, 0, -99};
    RecordFreeGuard free(r);
    // A record reached through Base may belong to Child, so its cells are read through the fields
    // of the table the record itself names.
    CDBTable* own = r->Table();
    return Row{own->GetField(0)->DirectGetInt64(r), own->GetField(key_)->DirectGetInteger(r),
               own->GetField(value_)->DirectGetDouble(r), own->GetField(big_)->DirectGetInt64(r),
               r->GetTableID()};
  }
  // Rows come in the order GetAllRecords lists them, so comparing two results checks the order of
  // the records as well as their contents.
  std::vector<Row> Rows(CDBTable* t) {
    std::vector<Row> rows;
    for (const FileAddress& at : Records(t)) rows.push_back(Read(t, at));
    return rows;
  }
  // A damaged InnerID index names, besides a real record, an item smaller
  // than a record, a slot no item holds, a page past the file and places
  // past the record cache's reach: the reopen (which builds the record cache
  // from that index) succeeds, and each is listed but maps nothing, so no
  // cell is read past an item.
  void CheckIndexEntriesOfOtherItemsMapNothing() {
    const FileAddress real = Add(base_, 1);
    // Entries are put into the tree directly, since AddRecord would accept only real records. The
    // cast gives null if the InnerID index is another kind of tree, and the test stops there.
    auto* tree = dynamic_cast<CBPTree*>(base_->GetField(0)->IndexTree());
    ASSERT_NE(tree, nullptr);
    db_->BeginAtom();
    // 16 bytes cannot hold even the cells of Key, Value and Big, which need 4 + 8 + 8 = 20.
    const FileAddress small = base_->RecordBlock()->Alloc(16);
    const FileAddress bogus[] = {small, FileAddress{real.page, 2000}, FileAddress{99999, 28},
                                 FileAddress{5000000, 28}, FileAddress{real.page, 5000}};
    // The real record has InnerID 0, so the ids 100 to 104 collide neither with it nor with one
    // another.
    int64_t id = 100;
    for (const FileAddress& at : bogus) {
      CIDExKey key{base_->ID(), 0, id++};
      EXPECT_TRUE(tree->Insert(&key, at));
    }
    db_->EndAtom();
    Reopen();
    const std::vector<FileAddress> listed = Records(base_);
    // One real record and five bogus entries: listing only walks the index and does not check what
    // the addresses hold. The check comes when an address is mapped.
    EXPECT_EQ(listed.size(), 6u);
    for (const FileAddress& at : listed) {
      CDBRecord* r = base_->CreateRecordMap(at);
      if (at == real) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(base_->GetField(key_)->GetInteger(r), 1);
      } else {
        EXPECT_EQ(r, nullptr) << at.page << ":" << at.offset;
      }
      if (r != nullptr) r->Free();
    }
    EXPECT_TRUE(db_.Log().Has(u"记录地址处的数据小于表的记录长度！"));
  }

  vorntest::DbFixture db_;
  // This is bound to a part of db_, so it must stay declared after it: members are initialised in
  // the order of their declaration.
  const vorntest::LogCapture& log_ = db_.Log();
  CDBTable* base_ = nullptr;
  CDBTable* child_ = nullptr;
  int key_ = -1, value_ = -1, big_ = -1, extra_ = -1;
};

TEST_F(RecordsTest, InnerIDsCountFromZeroAcrossTheFamilyAndSurviveReopen) {
  const FileAddress alone = NewWith(base_, 7);
  EXPECT_EQ(Read(base_, alone).id, -1) << "an alone record has no InnerID yet";
  EXPECT_EQ(base_->RecordCount(), 0);
  // Adding is what gives the record its InnerID and makes it count; before that it exists only at
  // its address.
  ASSERT_TRUE(base_->AddRecord(alone, true));
  EXPECT_EQ(Read(base_, alone).id, 0);
  const FileAddress second = Add(base_, 8);
  EXPECT_EQ(Read(base_, second).id, 1);
  const FileAddress derived = Add(child_, 9);
  EXPECT_EQ(Read(child_, derived).id, 2) << "a derived table continues its root's counter";
  // RecordCount takes in derived tables and InstanceRecordCount does not: Base has 2 of its own
  // and 1 in Child, so 3 and 2.
  EXPECT_EQ(base_->RecordCount(), 3);
  EXPECT_EQ(base_->InstanceRecordCount(), 2);
  EXPECT_EQ(child_->RecordCount(), 1);
  EXPECT_EQ(child_->InstanceRecordCount(), 1);

  Reopen();
  EXPECT_EQ(base_->RecordCount(), 3);
  EXPECT_EQ(Rows(base_).size(), 3u);
  EXPECT_EQ(Records(base_, true).size(), 2u);
  EXPECT_EQ(Read(base_, Add(base_, 10)).id, 3) << "the counter is stored";
}

// Extra and Value are changed after the add, so the clone must carry a written cell (41) and an
// emptied one, besides Big, which keeps the value it got from NewWith. The copy stays out of the
// table's list until it is added.
TEST_F(RecordsTest, ACloneCopiesEveryCellButAUniqueOneAndIsNotAdded) {
  const FileAddress at = Add(child_, 7);
  CDBRecord* source = child_->CreateRecordMap(at);
  ASSERT_NE(source, nullptr);
  RecordFreeGuard freeSource(source);
  ASSERT_TRUE(child_->GetField(extra_)->SetInteger(source, 41));
  ASSERT_TRUE(child_->GetField(value_)->SetNull(source));

  const FileAddress copyAt = source->Clone();
  ASSERT_FALSE(copyAt.IsNull());
  CDBRecord* copy = child_->CreateRecordMap(copyAt);
  ASSERT_NE(copy, nullptr);
  RecordFreeGuard freeCopy(copy);
  EXPECT_TRUE(copy->IsAlone());
  EXPECT_EQ(copy->Table(), child_);
  // The unique key would collide once the copy is added.
  EXPECT_TRUE(child_->GetField(key_)->GetNull(copy));
  EXPECT_TRUE(child_->GetField(value_)->GetNull(copy));
  EXPECT_EQ(child_->GetField(big_)->GetInt64(copy), 7000000000);
  EXPECT_EQ(child_->GetField(extra_)->GetInteger(copy), 41);
  EXPECT_EQ(Records(child_).size(), 1u);
}

TEST_F(RecordsTest, AddingTheSameRecordTwiceIsRefused) {
  const FileAddress at = Add(base_, 1);
  EXPECT_FALSE(base_->AddRecord(at, true));
  EXPECT_TRUE(log_.Has(u"该记录疑似重复添加，AddRecord失败！\n"));
  EXPECT_EQ(base_->RecordCount(), 1);
}

TEST_F(RecordsTest, ADuplicateUniqueValueFailsTheEditAndLeavesNoTrace) {
  // With the check before the add switched off, the duplicate gets as far as the index inside the
  // edit, so the refusal has to roll back work already begun.
  CScopedCfgValue check(CFG_CHECK_ON_ADD_RECORD, 0);
  Add(base_, 5);
  const std::vector<Row> before = Rows(base_);
  const FileAddress dup = NewWith(child_, 5);
  EXPECT_FALSE(child_->AddRecord(dup, true)) << "the index refuses 5 for the whole family";
  EXPECT_TRUE(log_.Has(u"该索引设置的不能重复！\n"));
  EXPECT_TRUE(log_.Has(u"AddRecord失败！\n"));
  EXPECT_EQ(Rows(base_), before);
  EXPECT_EQ(child_->RecordCount(), 0);
  EXPECT_EQ(base_->RecordCount(), 1);
  // Depth 0 shows that the failed add closed the edit it had opened. Left open, it would take in
  // the edits that follow.
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_EQ(Read(child_, dup).id, -1) << "the refused record is alone again";
  // The value is free once its holder is gone.
  base_->DeleteRecord(Records(base_)[0]);
  EXPECT_TRUE(child_->AddRecord(dup, true));
  EXPECT_EQ(child_->RecordCount(), 1);
}

TEST_F(RecordsTest, WithTheLogOffARefusedAddLeavesTheIndexesAsTheyWere) {
  CScopedCfgValue check(CFG_CHECK_ON_ADD_RECORD, 0);
  // Without the log there is no undo to roll the failed add back, so the count, the InnerID index
  // and the record's own InnerID must each be put right in another way.
  db_->SetLogEnabled(false);
  Add(base_, 5);
  const FileAddress dup = NewWith(base_, 5);
  EXPECT_FALSE(base_->AddRecord(dup, true));
  EXPECT_EQ(base_->RecordCount(), 1) << "nothing undoes the add: it must not count";
  EXPECT_EQ(Records(base_).size(), 1u) << "nor stay in the InnerID index";
  EXPECT_EQ(Read(base_, dup).id, -1);
  base_->DeleteRecord(dup);  // an alone record is simply freed
  EXPECT_EQ(Records(base_).size(), 1u);
}

TEST_F(RecordsTest, WithTheAddCheckOnADuplicateIsRefusedBeforeTheEdit) {
  CScopedCfgValue check(CFG_CHECK_ON_ADD_RECORD, 1);
  Add(base_, 5);
  const FileAddress dup = NewWith(base_, 5);
  EXPECT_FALSE(base_->AddRecord(dup, true));
  EXPECT_TRUE(log_.Has(u"索引字段值不唯一，AddRecord失败！\n"));
  // The message for a duplicate ends with the text of the general one, so finding the general text
  // proves nothing by itself. This fails only if it is found without the specific message.
  EXPECT_FALSE(log_.Has(u"AddRecord失败！\n") && !log_.Has(u"索引字段值不唯一"));
  EXPECT_EQ(base_->RecordCount(), 1);
}

TEST_F(RecordsTest, AnEmptyPrimaryKeyIsRefused) {
  SetStru(base_, key_, [](FieldStru* s) { s->kind = FIELDKIND_PRIMARYKEY; });
  Reopen();
  // No cell is written here, unlike in NewWith, so Key is still empty when the record is added.
  const FileAddress at = base_->NewRecord();
  EXPECT_FALSE(base_->AddRecord(at, true));
  EXPECT_TRUE(log_.Has(u"该地址记录主键为空，AddRecord失败！\n"));
  EXPECT_EQ(base_->RecordCount(), 0);
}

TEST_F(RecordsTest, AddUndoAndRedoGiveBackTheSameInnerIDAndValues) {
  Add(base_, 1);
  Add(child_, 2);
  const std::vector<Row> before = Rows(base_);
  // Each Add was an edit of its own, so one Undo takes back only the record in Child and leaves
  // the one in Base.
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 1);
  EXPECT_EQ(child_->RecordCount(), 0);
  db_->Redo();
  EXPECT_EQ(Rows(base_), before) << "same InnerIDs, values and tables, at new addresses";
  EXPECT_EQ(child_->RecordCount(), 1);
}

TEST_F(RecordsTest, DeletingADerivedRecordAndUndoingPutsItBackInTheDerivedTable) {
  Add(base_, 1);
  const FileAddress at = Add(child_, 2);
  const std::vector<Row> before = Rows(base_);
  // The delete goes through Base although the record is in Child. The record's own table must lose
  // it, and the tableID in the compared rows shows that undo puts it back there.
  ASSERT_TRUE(base_->DeleteRecord(at));
  EXPECT_EQ(child_->RecordCount(), 0);
  EXPECT_EQ(base_->RecordCount(), 1);
  db_->Undo();
  EXPECT_EQ(Rows(base_), before);
  EXPECT_EQ(child_->InstanceRecordCount(), 1);
  db_->Redo();
  EXPECT_EQ(child_->RecordCount(), 0);
  Reopen();
  EXPECT_EQ(base_->RecordCount(), 1);
}

// Undo and redo of a cell write go through the setters, so the index
// follows the value both ways.
TEST_F(RecordsTest, UndoAndRedoOfAWriteKeepTheUniqueIndexInStep) {
  CScopedCfgValue check(CFG_CHECK_ON_ADD_RECORD, 1);
  const FileAddress at = Add(base_, 5);
  CDBRecord* r = base_->CreateRecordMap(at);
  ASSERT_TRUE(base_->GetField(key_)->SetInteger(r, 6));
  r->Free();
  // The probe must leave nothing behind. An added record would occupy the value, and a further
  // undo step would make the next Undo take back the probe instead of the write to Key.
  auto holds = [&](int value) {  // a new record with the value is refused
    CDBRecord* probe = nullptr;
    const FileAddress p = NewWith(base_, value);
    const bool refused = !base_->CanAddRecord(p, probe);
    // CanAddRecord may hand out a mapped handle through its second argument. It is freed before
    // the delete, which a mapped record can refuse.
    if (probe != nullptr) probe->Free();
    base_->DeleteRecord(p);  // an alone record: freed, no undo step
    return refused;
  };
  EXPECT_TRUE(holds(6));
  EXPECT_FALSE(holds(5));
  db_->Undo();
  EXPECT_EQ(Read(base_, at).key, 5);
  EXPECT_TRUE(holds(5)) << "5 is indexed again";
  EXPECT_FALSE(holds(6)) << "6 left the index";
  db_->Redo();
  EXPECT_EQ(Read(base_, at).key, 6);
  EXPECT_TRUE(holds(6));
  EXPECT_FALSE(holds(5));
}

TEST_F(RecordsTest, DeleteByInnerIDStaysInItsOwnTable) {
  Add(base_, 1);
  const FileAddress derived = Add(child_, 2);
  // The int64_t picks the overload that takes an InnerID. Base holds 0 and Child holds 1, so this
  // call finds no record of Base's own and deletes nothing.
  base_->DeleteRecord(int64_t{1});
  EXPECT_EQ(child_->RecordCount(), 1) << "the parent does not delete its derived table's record";
  child_->DeleteRecord(int64_t{1});
  EXPECT_EQ(child_->RecordCount(), 0);
  (void)derived;
}

TEST_F(RecordsTest, AnAloneRecordIsFreedWithoutEventsOrCommand) {
  struct Counter : CDeleteRecordObserver {
    int before = 0;
    void BeforeDeleteRecord(CDBTable*, CDBRecord*) override { ++before; }
  } counter;
  db_->RegisterDeleteRecordObserver(&counter);
  Add(base_, 1);
  const FileAddress alone = NewWith(base_, 2);
  ASSERT_TRUE(base_->DeleteRecord(alone));
  EXPECT_EQ(counter.before, 0);
  EXPECT_EQ(base_->RecordCount(), 1);
  EXPECT_EQ(Records(base_).size(), 1u);
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 0) << "the undo step is the add's: the free made none";
  db_->UnregisterDeleteRecordObserver(&counter);
}

TEST_F(RecordsTest, ClearingATableAloneOrWithItsFamily) {
  Add(base_, 1);
  Add(base_, 2);
  Add(child_, 3);
  // With true only Base's own two records go, and Child's one remains in Base's count. With false,
  // further down, the derived tables are emptied too. Each clear is a single undo step.
  ASSERT_TRUE(base_->ClearRecord(true));
  EXPECT_EQ(base_->InstanceRecordCount(), 0);
  EXPECT_EQ(child_->RecordCount(), 1) << "the derived table keeps its records";
  EXPECT_EQ(base_->RecordCount(), 1);
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 3);
  ASSERT_TRUE(base_->ClearRecord(false));
  EXPECT_EQ(base_->RecordCount(), 0);
  EXPECT_EQ(base_->InstanceRecordCount(), 0);
  EXPECT_EQ(child_->RecordCount(), 0);
  EXPECT_TRUE(Records(base_).empty());
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 3);
  EXPECT_EQ(Rows(base_).size(), 3u);
}

TEST_F(RecordsTest, APropertyTableHasOneRecordAndRefusesMore) {
  struct Counter : CAddRecordObserver {
    int calls = 0;
    void AfterAddRecord(CDBTable*, CDBRecord*) override { ++calls; }
  } counter;
  // The observer is registered before the table is made, so it would see the property record being
  // added if that were announced.
  db_->RegisterAddRecordObserver(&counter);
  CDBTable* prop = db_->GetTable(db_->AddTable(u"Props", TABLETYPE_PROP));
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->RecordCount(), 1);
  EXPECT_EQ(counter.calls, 0) << "nobody observes the property record";
  EXPECT_TRUE(prop->NewRecord().IsNull());
  ASSERT_NE(prop->GetPropRecord(), nullptr);
  // The property record has one lasting handle: each call returns the same pointer, and the test
  // does not free it.
  EXPECT_EQ(prop->GetPropRecord(), prop->GetPropRecord());
  EXPECT_FALSE(prop->DeleteRecord(prop->GetPropRecord()->Addr()));
  EXPECT_TRUE(log_.Has(u"该表为属性表, DeleteRecord失败\n"));
  EXPECT_FALSE(prop->ClearRecord(false));
  db_->UnregisterAddRecordObserver(&counter);
  Reopen();
  EXPECT_EQ(db_->GetTable(u"Props")->RecordCount(), 1);
}

TEST_F(RecordsTest, AMappedRecordCannotBeDeletedAndTheRefusalChangesNothing) {
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  const FileAddress at = Add(base_, 1);
  CDBRecord* held = base_->CreateRecordMap(at);
  ASSERT_NE(held, nullptr);
  // The refusal is a thrown text, not a false result, so a caller must be ready for the exception.
  // The edit is closed all the same, and after the handle is freed the same delete succeeds.
  EXPECT_THROW(base_->DeleteRecord(at), const char16_t*);
  EXPECT_TRUE(log_.Has(u"记录还存在引用， 无法删除！\n"));
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_EQ(base_->RecordCount(), 1);
  held->Free();
  EXPECT_TRUE(base_->DeleteRecord(at));
  EXPECT_EQ(base_->RecordCount(), 0);
}

TEST_F(RecordsTest, AtTheHighestCompressLevelAnAddAndItsDeleteInOneEditCancel) {
  CScopedCfgValue level(CFG_CMDLOG_COMPRESS_LEVEL, 3);
  Reopen();  // the group takes its level when the log is made
  Add(base_, 1);
  // The count is taken after the first add, so the edit below may not raise it. At this level an
  // add and the delete of the same record leave no command, and EndEdit still returns true.
  const int steps = db_->CommandLog()->GetUndoCount();
  db_->BeginEdit();
  const FileAddress at = Add(base_, 2);
  ASSERT_TRUE(base_->DeleteRecord(at));
  ASSERT_TRUE(db_->EndEdit(u"撤销 添加记录", u"重复 添加记录"));
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps) << "nothing left to undo";
  EXPECT_EQ(base_->RecordCount(), 1);
}

TEST_F(RecordsTest, ObserversSeeAddAndDeleteUnlessPaused) {
  struct Seen : CAddRecordObserver, CDeleteRecordObserver {
    std::vector<std::string> events;
    void BeforeAddRecord(CDBTable*) override { events.push_back("before add"); }
    void AfterAddRecord(CDBTable*, CDBRecord* r) override {
      // The expected event is the plain "after add", which means that the record is already part
      // of the table when observers are told of it.
      events.push_back(r->IsAlone() ? "after add alone" : "after add");
    }
    void BeforeDeleteRecord(CDBTable*, CDBRecord*) override { events.push_back("before delete"); }
    void AfterDeleteRecord(CDBTable*) override { events.push_back("after delete"); }
  } seen;
  db_->RegisterAddRecordObserver(&seen);
  db_->RegisterDeleteRecordObserver(&seen);
  const FileAddress at = Add(base_, 1);
  base_->DeleteRecord(at);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"before add", "after add", "before delete",
                                                   "after delete"}));
  seen.events.clear();
  db_->BeginPauseObserver();
  base_->DeleteRecord(Add(base_, 2));
  db_->EndPauseObserver();
  EXPECT_TRUE(seen.events.empty());
  // The observer is a local object, so it must be unregistered before the test returns; otherwise
  // the database would keep a pointer to a dead object.
  db_->UnregisterAddRecordObserver(&seen);
  db_->UnregisterDeleteRecordObserver(&seen);
}

TEST_F(RecordsTest, ACommandLogCallbackThatRefusesKeepsTheAddOutOfTheLog) {
  struct Refuse : CCommandLogCallback {
    int asked = 0;
    bool NeedPauseCmdLog(int type, CDBRecord*, CDBField* field) override {
      ++asked;
      // Only the command for adding a record comes with this type and without a field; other
      // commands are let through to the log.
      return type == kAddRecordCommandType && field == nullptr;
    }
  } refuse;
  db_->RegisterCommandLogCallback(&refuse);
  Add(base_, 1);
  EXPECT_GE(refuse.asked, 1);
  // The second add must be logged, so the callback goes first. The first Undo then brings the
  // count from 2 to 1, and the second finds no step to take back.
  db_->UnregisterCommandLogCallback(&refuse);
  Add(base_, 2);
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 1) << "undo removes the logged add only";
  db_->Undo();
  EXPECT_EQ(base_->RecordCount(), 1) << "nothing was logged for the refused one";
}

// A main table with a primary key and a detail table whose aggregation
// foreign key refers to it, a table whose aggregation key refers to the
// detail (the detail of a detail), and one with a plain foreign key.
class AggregationTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    detail_ = db_->GetTable(db_->AddTable(u"Detail", TABLETYPE_NORMAL));
    ref_ = detail_->AddField(u"Main", FIELDTYPE_INT);
    own_ = detail_->AddField(u"Own", FIELDTYPE_INT);
    sub_ = db_->GetTable(db_->AddTable(u"Sub", TABLETYPE_NORMAL));
    subRef_ = sub_->AddField(u"Detail", FIELDTYPE_INT);
    plain_ = db_->GetTable(db_->AddTable(u"Plain", TABLETYPE_NORMAL));
    plainRef_ = plain_->AddField(u"Main", FIELDTYPE_INT);
    const FileAddress baseDesc = base_->DescriptorAddress();
    const FileAddress detailDesc = detail_->DescriptorAddress();
    SetStru(base_, key_, [](FieldStru* s) { s->kind = FIELDKIND_PRIMARYKEY; });
    SetStru(detail_, own_, [](FieldStru* s) { s->kind = FIELDKIND_PRIMARYKEY; });
    auto foreign = [](FileAddress main, bool aggregation) {
      // The inner lambda runs after this one has returned, so it holds the main table's address
      // and the flag by value.
      return [main, aggregation](FieldStru* s) {
        s->kind = FIELDKIND_FOREIGNKEY;
        s->mainTable = main;
        s->aggregationForeignKey = aggregation ? 1 : 0;
        // Several details may refer to the same main record, as 10 and 11 both refer to main 1, so
        // this index must allow equal values.
        s->isDuplicate = 1;
      };
    };
    SetStru(detail_, ref_, foreign(baseDesc, true));
    SetStru(sub_, subRef_, foreign(detailDesc, true));
    SetStru(plain_, plainRef_, foreign(baseDesc, false));
    Reopen();
    // Reopen renews only base_ and child_; the other three pointers would still point into the
    // closed database.
    detail_ = db_->GetTable(u"Detail");
    sub_ = db_->GetTable(u"Sub");
    plain_ = db_->GetTable(u"Plain");

    // Details 10 and 11 belong to main 1 and detail 12 to main 2; one Sub row belongs to 10 and
    // one to 12, and the Plain row refers to main 1. Deleting main 1 therefore reaches two details
    // and one Sub row.
    main1_ = Add(base_, 1);
    Add(base_, 2);
    AddRow(detail_, {{ref_, 1}, {own_, 10}});
    AddRow(detail_, {{ref_, 1}, {own_, 11}});
    AddRow(detail_, {{ref_, 2}, {own_, 12}});
    AddRow(sub_, {{subRef_, 10}});
    AddRow(sub_, {{subRef_, 12}});
    AddRow(plain_, {{plainRef_, 1}});
  }
  FileAddress AddRow(CDBTable* t, std::vector<std::pair<int, int>> cells) {
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    db_->BeginAtom();
    for (auto [field, v] : cells) t->GetField(field)->DirectSetInteger(r, v);
    db_->EndAtom();
    r->Free();
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  // Detail and Sub are counted twice, by the table's count and by listing their records, so a
  // count that no longer agrees with the index shows up. After SetUp the result is 2, 3, 2, 1, 3,
  // 2.
  std::vector<int> Counts() {
    return {base_->RecordCount(), detail_->RecordCount(), sub_->RecordCount(),
            plain_->RecordCount(), static_cast<int>(Records(detail_).size()),
            static_cast<int>(Records(sub_).size())};
  }

  CDBTable* detail_ = nullptr;
  CDBTable* sub_ = nullptr;
  CDBTable* plain_ = nullptr;
  int ref_ = -1, own_ = -1, subRef_ = -1, plainRef_ = -1;
  FileAddress main1_;
};

TEST_F(AggregationTest, DeletingAMainRecordDeletesItsAggregatedDetails) {
  ASSERT_TRUE(base_->DeleteRecord(main1_));
  EXPECT_EQ(base_->RecordCount(), 1);
  EXPECT_EQ(detail_->RecordCount(), 1) << "both details of main 1 went";
  EXPECT_EQ(sub_->RecordCount(), 1) << "and the detail of detail 10";
  EXPECT_EQ(plain_->RecordCount(), 1) << "a plain foreign key does not cascade";
  // The whole cascade is one undo step: a single Undo brings back main 1, both details and the Sub
  // row.
  db_->Undo();
  EXPECT_EQ(detail_->RecordCount(), 3);
  EXPECT_EQ(sub_->RecordCount(), 2);
}

// An observer that refuses the delete of a detail in the middle of the
// cascade: the delete fails as a whole and every record stays findable.
TEST_F(AggregationTest, AnExceptionInTheMiddleOfTheCascadeLeavesEverythingAsItWas) {
  struct Refuse : CDeleteRecordObserver {
    CDBTable* table = nullptr;
    int seen = 0;
    void BeforeDeleteRecord(CDBTable* t, CDBRecord*) override {
      // Only deletes in the watched table are counted. The first detail of main 1 is let through
      // and the second is refused, so the cascade has already begun when the exception comes.
      if (t == table && ++seen == 2) throw "refused";
    }
  } refuse;
  refuse.table = detail_;
  const std::vector<int> before = Counts();
  db_->RegisterDeleteRecordObserver(&refuse);
  EXPECT_THROW(base_->DeleteRecord(main1_), const char*);
  db_->UnregisterDeleteRecordObserver(&refuse);
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_EQ(Counts(), before);
  ASSERT_TRUE(base_->DeleteRecord(main1_)) << "and the delete works once allowed";
  EXPECT_EQ(detail_->RecordCount(), 1);
  EXPECT_EQ(sub_->RecordCount(), 1);
}

TEST_F(RecordsTest, APowerCutDuringALargeAddLeavesNoneOfIt) {
  os::MemFileSystem mem;
  os::FaultFileSystem fault(&mem, 7);
  os::ScopedFileSystem swap(&fault);
  fault.CreateDirectory(u"/db");
  // This is declared after the swapped file system, so it is destroyed first and the database
  // closes while its own file system is still in place.
  vorntest::DbFixture db(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
  {
    CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
    const int key = t->AddField(u"Key", FIELDTYPE_INT);
    db->BeginAtom();
    t->GetField(key)->GetFieldStru()->isIndex = 1;
    t->GetField(key)->GetFieldStru()->isDuplicate = 0;
    t->GetField(key)->SetDataChanged();
    db->EndAtom();
    // No EndEdit follows: the power cut comes while the edit is open, so none of the 10000 records
    // was ever committed.
    db->BeginEdit();
    for (int i = 0; i < 10000; ++i) {
      const FileAddress at = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(at);
      t->GetField(key)->DirectSetInteger(r, i);
      t->InnerAddRecord(r, true);
      r->Free();
    }
    fault.PowerCut();
    // The object is dropped without an orderly close, which would need the dead device. The braces
    // end the life of t here too, as it points into that object.
    db.Abandon();
  }
  fault.Revive();
  db.Open();
  CDBTable* t = db->GetTable(u"T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->RecordCount(), 0);
  EXPECT_TRUE(Records(t).empty());
  // The index agrees: every key is free again.
  const FileAddress at = t->NewRecord();
  CDBRecord* r = t->CreateRecordMap(at);
  // Field 0 is the InnerID, so Key is field 1. The lost edit had used 42 among its keys 0 to 9999,
  // so a leftover index entry would refuse this add.
  t->GetField(1)->DirectSetInteger(r, 42);
  r->Free();
  EXPECT_TRUE(t->AddRecord(at, true));
  EXPECT_EQ(t->RecordCount(), 1);
}

class RecordCacheTest : public RecordsTest {
 protected:
  RecordCacheTest() : RecordsTest(true) {}
};

TEST_F(RecordsTest, IndexEntriesOfOtherItemsMapNothing) { CheckIndexEntriesOfOtherItemsMapNothing(); }
TEST_F(RecordCacheTest, IndexEntriesOfOtherItemsMapNothing) { CheckIndexEntriesOfOtherItemsMapNothing(); }

TEST_F(RecordCacheTest, TheLifeCycleWorksThroughCachedHandles) {
  const FileAddress a = Add(base_, 1);
  const FileAddress b = Add(child_, 2);
  CDBRecord* first = base_->CreateRecordMap(b);
  CDBRecord* second = base_->CreateRecordMap(b);
  EXPECT_EQ(first, second) << "one cached handle per record";
  EXPECT_EQ(first->Table(), child_);
  first->Free();
  EXPECT_NE(second->Data(), nullptr) << "still mapped by the second user";
  second->Free();
  // The cache still owns the handle after the last Free, so the pointer can be used; only the
  // record's bytes are gone.
  EXPECT_EQ(second->Data(), nullptr);
  ASSERT_TRUE(base_->DeleteRecord(a));
  EXPECT_EQ(base_->CreateRecordMap(a), nullptr) << "a deleted record leaves the cache";
  Reopen();
  EXPECT_EQ(base_->RecordCount(), 1);
  const std::vector<Row> rows = Rows(base_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, 2);
  EXPECT_EQ(rows[0].tableID, child_->ID());
}

TEST_F(RecordCacheTest, FreeingTheCacheDataDropsKeptBytesOfEveryTableButMappedOnes) {
  const FileAddress a = Add(base_, 1);
  const FileAddress b = Add(child_, 2);
  const FileAddress c = Add(child_, 3);
  // While this is on, the last Free leaves the bytes with the cached handle. Without it both kept
  // handles would be empty before FreeRecordCacheData is called.
  db_->SetKeepRecordDataWhenCalc(true);
  CDBRecord* kept[2] = {base_->CreateRecordMap(a), child_->CreateRecordMap(b)};
  CDBRecord* mapped = child_->CreateRecordMap(c);
  ASSERT_TRUE(kept[0] && kept[1] && mapped);
  for (CDBRecord* r : kept) r->Free();
  for (CDBRecord* r : kept) EXPECT_NE(r->Data(), nullptr);
  db_->FreeRecordCacheData();
  for (CDBRecord* r : kept) EXPECT_EQ(r->Data(), nullptr);
  EXPECT_NE(mapped->Data(), nullptr) << "a record still mapped keeps its bytes";
  mapped->Free();
  db_->SetKeepRecordDataWhenCalc(false);
  // Mapped again, a freed record reads its cells as before.
  EXPECT_EQ(Read(child_, b).key, 2);
}

// Concurrent readers map and free handles of the same records through both
// roads; run under ThreadSanitizer in CI.
TEST_F(RecordCacheTest, ConcurrentReadersShareCachedHandles) {
  std::vector<FileAddress> all;
  db_->BeginEdit();
  for (int i = 0; i < 200; ++i) {
    // The key equals the position in all, so a reader can check that all[i] gives the record it
    // asked for. Odd positions are in Child but are mapped through Base.
    const FileAddress at = NewWith(i % 2 == 0 ? base_ : child_, i);
    CDBRecord* r = base_->CreateRecordMap(at);
    base_->InnerAddRecord(r, true);
    r->Free();
    all.push_back(at);
  }
  ASSERT_TRUE(db_->EndEdit(u"撤销 添加记录", u"重复 添加记录"));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // With a step of 3 and four threads, thread 0 reads 0, 3, 6 and thread 3 reads 3, 6, 9, so
        // these two keep meeting on the same records.
        for (size_t i = static_cast<size_t>(t); i < all.size(); i += 3) {
          CDBRecord* r = base_->CreateRecordMap(all[i]);
          if (r == nullptr || r->Data() == nullptr) {
            ++bad;
            continue;
          }
          if (r->Table()->GetField(key_)->DirectGetInteger(r) != static_cast<int>(i)) ++bad;
          r->Free();
        }
      }
    });
  }
  // Failures are only counted in the threads; the count is checked once all of them have ended.
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RecordsTest, ConcurrentReadersShareThePool) {
  std::vector<FileAddress> all;
  for (int i = 0; i < 100; ++i) all.push_back(Add(i % 2 == 0 ? base_ : child_, i));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Threads 0 and 2 share the even positions, which are in Base, and threads 1 and 3 the odd
        // ones in Child.
        for (size_t i = static_cast<size_t>(t); i < all.size(); i += 2) {
          CDBRecord* r = base_->CreateRecordMap(all[i]);
          if (r == nullptr) {
            ++bad;
            continue;
          }
          if (r->Table()->GetField(key_)->DirectGetInteger(r) != static_cast<int>(i)) ++bad;
          r->Ref();
          r->Unref();  // the last reference gives the handle back
        }
      }
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(base_->FreeListLength(), 1);
  // Each of the four threads holds one handle at a time, so no more than four are ever needed,
  // however many thousand maps are made.
  EXPECT_LE(base_->FreeListLength(), 4) << "handles are reused, not made per map";
}

}  // namespace
