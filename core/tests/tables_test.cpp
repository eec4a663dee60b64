// The tables of a database: adding, finding, renaming and deleting them,
// derived and property tables, the derivation tree and every field type,
// each checked again after the file is closed and reopened.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/bitflagmanager.h"
#include "table/macro.h"
#include "table/record.h"
#include "table/table.h"
#include "table/tablename.h"
#include "table/tablesorttree.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// Each test gets its own instance, so its own db_ and a database that starts without tables. The
// helpers below compare the loaded tables with the stored links between them, which lets a test
// notice when memory and file disagree.
class TablesTest : public ::testing::Test {
 protected:
  // Reads the four bytes behind the table's index word directly from the block instead of asking
  // Index(). The result stays at -99 when the word cannot be mapped; no index has that value, so a
  // comparison then fails visibly. Only data that was actually obtained is released.
  int IndexWordOf(CDBTable* t) {
    char* data = db_->Block()->GetData(t->GetTableStru()->indexWord);
    int32_t v = -99;
    if (data != nullptr) {
      std::memcpy(&v, data, 4);
      db_->Block()->ReleaseData(t->GetTableStru()->indexWord, false);
    }
    return v;
  }
  // The stored chain from DatabaseStru.firstTable, as table IDs.
  std::vector<int> ChainIDs() {
    // Follows nextTable from descriptor to descriptor. The limit of 100 ends the walk if the links
    // form a loop, and an address that belongs to no loaded table ends it as well, so a broken
    // chain gives a shorter or longer list, never a hang.
    std::vector<int> ids;
    FileAddress at = db_->GetDatabaseStru()->firstTable;
    while (!at.IsNull() && ids.size() < 100) {
      const int i = IndexAt(at);
      if (i < 0) break;
      ids.push_back(db_->GetTable(i)->ID());
      at = db_->GetTable(i)->GetTableStru()->nextTable;
    }
    return ids;
  }
  // Linear search that turns a descriptor address into the index of the loaded table, or -1 if no
  // loaded table has it.
  int IndexAt(const FileAddress& at) {
    for (int i = 0; i < db_->TableCount(); ++i) {
      if (db_->GetTable(i)->DescriptorAddress() == at) return i;
    }
    return -1;
  }
  // IDs in index order. Equal results from this and ChainIDs mean that the array in memory and the
  // stored chain have the same sequence.
  std::vector<int> IDs() {
    std::vector<int> ids;
    for (int i = 0; i < db_->TableCount(); ++i) ids.push_back(db_->GetTable(i)->ID());
    return ids;
  }

  vorntest::DbFixture db_;
};

TEST_F(TablesTest, FirstTableGetsIndexAndIDZeroAndTheInnerIDField) {
  EXPECT_EQ(db_->TableCount(), 0);
  // With no table yet the highest ID is -1, so the first table gets ID 0.
  EXPECT_EQ(db_->MaxTableID(), -1);
  ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL, nullptr, false), 0);
  // The two-pass pattern used in much of this file: pass 0 checks the state just built, the Reopen
  // at the end of the body loads it from the file, and pass 1 checks that. Table and field
  // pointers have to be fetched again in each pass, since they belong to the database that was
  // open before.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "fresh" : "reopened");
    ASSERT_EQ(db_->TableCount(), 1);
    EXPECT_EQ(db_->GetDatabaseStru()->tableCount, 1);
    EXPECT_EQ(db_->MaxTableID(), 0);
    CDBTable* t = db_->GetTable(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ID(), 0);
    EXPECT_EQ(t->Index(), 0);
    EXPECT_EQ(db_->GetDatabaseStru()->firstTable, t->DescriptorAddress());
    EXPECT_EQ(t->FieldCount(), 1);
    CDBField* id = t->GetField(0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::u16string(id->Name()), u"~%@InnerID@%");
    // The inner ID takes bytes 4 to 11, inside the 12-byte record head. A table's own first field
    // therefore starts at offset 12.
    EXPECT_EQ(id->Offset(), 4);
    EXPECT_EQ(id->Width(), 8);
    EXPECT_EQ(db_->FindTable(u"T"), 0);
    EXPECT_EQ(db_->GetTable(u"T"), t);
    EXPECT_EQ(t->RecordCount(), 0);
    // The page-0 sizes of the stored structures.
    EXPECT_EQ(db_->GetDatabaseStru()->macroStruSize, 272);
    EXPECT_EQ(db_->GetDatabaseStru()->triggerStruSize, 272);
    // The database structure lies kDBRootStruOffset bytes into its page, so stepping back by that
    // amount gives the start of the page, where the other structure sizes can be read.
    const auto* page = reinterpret_cast<const DatabaseRootPage*>(
        reinterpret_cast<const char*>(db_->GetDatabaseStru()) - kDBRootStruOffset);
    EXPECT_EQ(page->tableStruSize, 384);
    EXPECT_EQ(page->fieldStruSize, 456);
    db_.Reopen();
  }
}

TEST_F(TablesTest, DeletingRenumbersIndexesAndTheChainAndNeverReusesIDs) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL), 1);
  ASSERT_EQ(db_->AddTable(u"C", TABLETYPE_NORMAL), 2);
  EXPECT_EQ(ChainIDs(), (std::vector<int>{0, 1, 2}));

  // Removing index 0 moves B from 1 to 0 and C from 2 to 1, while their IDs stay 1 and 2. Index is
  // a position, ID is an identity.
  ASSERT_TRUE(db_->DeleteTable(0));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(db_->TableCount(), 2);
    EXPECT_EQ(db_->GetDatabaseStru()->tableCount, 2);
    EXPECT_EQ(IDs(), (std::vector<int>{1, 2}));
    EXPECT_EQ(ChainIDs(), (std::vector<int>{1, 2}));
    // The deleted table was the head of the chain, so the database's first link must now lead to
    // B.
    EXPECT_EQ(db_->GetDatabaseStru()->firstTable, db_->GetTable(0)->DescriptorAddress());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(db_->GetTable(i)->Index(), i);
      // The stored word has to move with the index in memory, because derived tables reach their
      // parent through it.
      EXPECT_EQ(IndexWordOf(db_->GetTable(i)), i);
    }
    EXPECT_EQ(db_->FindTable(u"A"), -1);
    EXPECT_EQ(db_->FindTable(u"B"), 0);
    EXPECT_EQ(db_->FindTable(u"C"), 1);
    // Also checked in the second pass: the request to recompile must outlast closing the file.
    EXPECT_TRUE(db_->NeedCompileAll());
    db_.Reopen();
  }

  // The last table deleted, then a new one: its ID is fresh.
  ASSERT_TRUE(db_->DeleteTable(1));
  EXPECT_EQ(ChainIDs(), (std::vector<int>{1}));
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 1);
  // IDs 0, 1 and 2 have been handed out. C held 2 and was the last table, yet the new one gets 3;
  // a counter derived from the surviving tables would give 2 again.
  EXPECT_EQ(db_->GetTable(1)->ID(), 3);
  db_.Reopen();
  EXPECT_EQ(ChainIDs(), (std::vector<int>{1, 3}));
  ASSERT_TRUE(db_->DeleteTable(0));
  // The same index twice is intended: after the first delete the table with ID 3 has moved down to
  // index 0.
  ASSERT_TRUE(db_->DeleteTable(0));
  EXPECT_TRUE(db_->GetDatabaseStru()->firstTable.IsNull());
  EXPECT_EQ(db_->TableCount(), 0);
  ASSERT_EQ(db_->AddTable(u"D", TABLETYPE_NORMAL), 0);
  // Even an empty database remembers its highest ID, so the next table gets 4 and not 0.
  EXPECT_EQ(db_->GetTable(0)->ID(), 4);
  EXPECT_EQ(db_->MaxTableID(), 4);
}

TEST_F(TablesTest, RefusedParentsLeaveTheIDCounterAlone) {
  ASSERT_EQ(db_->AddTable(u"P", TABLETYPE_PROP), 0);
  ASSERT_EQ(db_->AddTable(u"N", TABLETYPE_NORMAL), 1);
  CDBTable* prop = db_->GetTable(0);
  CDBTable* normal = db_->GetTable(1);
  struct Case {
    const char16_t* name;
    TableType type;
    CDBTable* parent;
  };
  // The first three cases have unused names, so only the parent can be the reason for the refusal.
  // The last three have no parent and fail on the name: null, empty and already taken.
  const Case cases[] = {
      {u"of a property table", TABLETYPE_PROP, prop},
      {u"of a property table, normal", TABLETYPE_NORMAL, prop},
      {u"of the other type", TABLETYPE_PROP, normal},
      {nullptr, TABLETYPE_NORMAL, nullptr},
      {u"", TABLETYPE_NORMAL, nullptr},
      {u"N", TABLETYPE_NORMAL, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_->AddTable(c.name, c.type, c.parent), -1);
    EXPECT_EQ(db_->MaxTableID(), 1);
    EXPECT_EQ(db_->TableCount(), 2);
    EXPECT_EQ(db_->GetDatabaseStru()->tableCount, 2);
  }
  ASSERT_EQ(db_->AddTable(u"D", TABLETYPE_NORMAL, normal), 2);
  // P and N took IDs 0 and 1. Had any of the six refused calls used up a number, D would get a
  // higher ID than 2.
  EXPECT_EQ(db_->GetTable(2)->ID(), 2);
}

TEST_F(TablesTest, APropertyTableHasExactlyOneRecord) {
  ASSERT_EQ(db_->AddTable(u"P", TABLETYPE_PROP), 0);
  // Adding a property table also creates its record. Neither the observer nor the command log may
  // be left paused once that is done.
  EXPECT_FALSE(db_->IsPausedObserver());
  EXPECT_FALSE(db_->IsPausedCmdLog());
  for (int pass = 0; pass < 2; ++pass) {
    CDBTable* p = db_->GetTable(0);
    EXPECT_EQ(p->Type(), TABLETYPE_PROP);
    // The second pass shows that opening the file does not add another record beside the stored
    // one.
    EXPECT_EQ(p->RecordCount(), 1);
    EXPECT_EQ(p->InstanceRecordCount(), 1);
    // The record took the family's first InnerID.
    const int64_t lastInnerID = p->GetField(0)->GetFieldStru()->maxID;
    // IDs count from 0, so a highest ID of 0 means that exactly one has been given out in this
    // family.
    EXPECT_EQ(lastInnerID, 0);
    db_.Reopen();
  }
  ASSERT_EQ(db_->AddTable(u"N", TABLETYPE_NORMAL), 1);
  EXPECT_EQ(db_->GetTable(1)->RecordCount(), 0);
}

TEST_F(TablesTest, NameChecks) {
  ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL), 0);
  struct Case {
    const char16_t* name;
    int code;
  };
  // Code 15 is a null name, 16 an empty one, 1 a name in use and 0 a usable one. "t" and "T " are
  // usable beside "T", so names are compared with case and without trimming.
  const Case cases[] = {{nullptr, 15}, {u"", 16}, {u"T", 1}, {u"U", 0}, {u"t", 0}, {u"T ", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(db_->CanAddTable(c.name), c.code) << (c.name ? os::Utf16ToUtf8Lossy(c.name) : "null");
  }
  ASSERT_EQ(db_->AddTable(u"V", TABLETYPE_NORMAL), 1);
  // A table must not collide with itself when it is given the name it already has.
  EXPECT_EQ(db_->CanSetName(0, u"T"), 0);  // its own name
  EXPECT_EQ(db_->CanSetName(0, u"V"), 1);
  EXPECT_EQ(db_->CanSetName(0, u"W"), 0);
}

TEST_F(TablesTest, LongNamesAreCutBeforeTheyAreCompared) {
  // Names keep at most 127 characters. Both 200-character names share their first 127 and differ
  // only after them, so both are stored as the stem.
  const std::u16string stem(127, u'x');
  const std::u16string a = stem + std::u16string(73, u'a');
  const std::u16string b = stem + std::u16string(73, u'b');
  ASSERT_EQ(db_->AddTable(a.c_str(), TABLETYPE_NORMAL), 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(std::u16string(db_->GetTable(0)->Name()), stem);
    // Comparing the full text would call b free, and adding it would then store a second table
    // named like the first. Lookups cut their argument too, so a, b and the stem all find index 0.
    EXPECT_EQ(db_->CanAddTable(b.c_str()), 1);
    EXPECT_EQ(db_->FindTable(a.c_str()), 0);
    EXPECT_EQ(db_->FindTable(b.c_str()), 0);
    EXPECT_EQ(db_->FindTable(stem.c_str()), 0);
    EXPECT_EQ(db_->AddTable(b.c_str(), TABLETYPE_NORMAL), -1);
    EXPECT_EQ(db_->MaxTableID(), 0);
    db_.Reopen();
  }
}

TEST_F(TablesTest, RenamingKeepsTheIndexAndSurvivesReopen) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL), 1);
  ASSERT_TRUE(db_->LogEnabled());
  // 131 characters, of which the first 127 are kept, so nothing of "tail" may show up in the
  // stored name.
  const std::u16string longName = std::u16string(127, u'n') + u"tail";
  db_->SetName(1, longName.c_str());
  // Renaming empties the command log, but logging itself has to be on again afterwards.
  EXPECT_TRUE(db_->LogEnabled());
  EXPECT_TRUE(db_->NeedCompileAll());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(db_->FindTable(u"B"), -1);
    EXPECT_EQ(db_->FindTable(longName.c_str()), 1);
    EXPECT_EQ(std::u16string(db_->GetTable(1)->Name()), longName.substr(0, 127));
    // The old name is free as soon as the table has given it up, and the new one counts as taken
    // even when passed uncut.
    EXPECT_EQ(db_->CanAddTable(u"B"), 0);
    EXPECT_EQ(db_->CanAddTable(longName.c_str()), 1);
    db_.Reopen();
  }
}

TEST_F(TablesTest, LookupsLogOnlyWhereTheyShould) {
  const vorntest::LogCapture& log = db_.Log();
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  EXPECT_EQ(db_->FindTable(u"missing"), -1);
  EXPECT_EQ(db_->FindTable(nullptr), -1);
  // This has to come before the GetTable calls, whose messages contain the searched word.
  // FindTable reports a miss through -1 alone, also for a null name.
  EXPECT_FALSE(log.Has(u"获取"));
  EXPECT_EQ(db_->GetTable(-1), nullptr);
  EXPECT_EQ(db_->GetTable(1), nullptr);
  // One message for each bad index: -1 lies below the range, and 1 lies just past the only table.
  EXPECT_EQ(log.CountOf(u"该表索引不合法，获取失败！"), 2);
  EXPECT_EQ(db_->GetTable(u"missing"), nullptr);
  // Asking for a table by an unknown name gives a different message, one that names the index -1
  // which the name lookup returned.
  EXPECT_TRUE(log.Has(u"该表index为-1，获取表失败！"));
}

// Deleting a derived table takes its records with it: they leave the
// indexes the family shares, and the parent's counters drop.
TEST_F(TablesTest, DeletingATableRemovesItsRecords) {
  CDBTable* base = db_->GetTable(db_->AddTable(u"A", TABLETYPE_NORMAL));
  CDBTable* child = db_->GetTable(db_->AddTable(u"B", TABLETYPE_NORMAL, base));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(base->AddRecord(base->NewRecord(), true));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(child->AddRecord(child->NewRecord(), true));
  // A table's count includes the records of the tables derived from it: 3 of its own and 4 of the
  // child.
  EXPECT_EQ(base->RecordCount(), 7);
  ASSERT_TRUE(db_->DeleteTable(1));
  EXPECT_EQ(base->RecordCount(), 3);
  CFileAddressList list;
  // The list is compared as well as the counter, since a counter could drop while the child's
  // records were still reachable through the parent.
  base->GetAllRecords(&list);
  EXPECT_EQ(list.GetCount(), 3);
  db_.Reopen();
  EXPECT_EQ(db_->GetTable(0)->RecordCount(), 3);
  // A table's own records do not stand in the way of deleting it.
  ASSERT_TRUE(db_->DeleteTable(0));
  EXPECT_EQ(db_->TableCount(), 0);
}

// A primary key that another table's foreign key refers to keeps its table;
// a reference from the table itself does not.
TEST_F(TablesTest, AReferencedPrimaryKeyKeepsItsTable) {
  CDBTable* main = db_->GetTable(db_->AddTable(u"Main", TABLETYPE_NORMAL));
  const int key = main->AddField(u"Key", FIELDTYPE_INT);
  const int self = main->AddField(u"Parent", FIELDTYPE_INT);
  CDBTable* detail = db_->GetTable(db_->AddTable(u"Detail", TABLETYPE_NORMAL));
  const int ref = detail->AddField(u"Main", FIELDTYPE_INT);
  // Both foreign keys name their main table by the address of its descriptor, so it is taken once
  // here for the lambda to use.
  const FileAddress mainDesc = main->DescriptorAddress();
  // Turns a plain field into a key by writing its stored structure directly. The change is made
  // inside an atom and the field is marked as changed, so that the reopen below finds it in the
  // file.
  auto set = [&](CDBTable* t, int field, int kind) {
    db_->BeginAtom();
    FieldStru* s = t->GetField(field)->GetFieldStru();
    s->kind = kind;
    if (kind == FIELDKIND_FOREIGNKEY) s->mainTable = mainDesc;
    t->GetField(field)->SetDataChanged();
    db_->EndAtom();
  };
  set(main, key, FIELDKIND_PRIMARYKEY);
  set(main, self, FIELDKIND_FOREIGNKEY);
  set(detail, ref, FIELDKIND_FOREIGNKEY);
  // From here on the references come from the file. The table pointers above are not used again;
  // the checks go by index, Main being 0 and Detail 1.
  db_.Reopen();
  // Code 3 means that a foreign key in another table refers to this one. DeleteTable applies the
  // same rule and leaves both tables in place.
  EXPECT_EQ(db_->CanDeleteTable(0), 3);
  EXPECT_FALSE(db_->DeleteTable(0));
  EXPECT_EQ(db_->TableCount(), 2);
  // Deleting Detail takes the outside reference with it. Main's own Parent field still refers to
  // Main, which does not count.
  ASSERT_TRUE(db_->DeleteTable(1));
  EXPECT_EQ(db_->CanDeleteTable(0), 0) << "only its own foreign key refers to it now";
  EXPECT_TRUE(db_->DeleteTable(0));
}

TEST_F(TablesTest, ATableWithDerivedTablesCannotBeDeleted) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL, db_->GetTable(0)), 1);
  // Code 17 is an index outside the range, on either side; 10 is a table that others derive from.
  EXPECT_EQ(db_->CanDeleteTable(-1), 17);
  EXPECT_EQ(db_->CanDeleteTable(2), 17);
  EXPECT_EQ(db_->CanDeleteTable(0), 10);
  EXPECT_EQ(db_->CanDeleteTable(1), 0);
  EXPECT_FALSE(db_->DeleteTable(0));
  EXPECT_FALSE(db_->DeleteTable(5));
  // A refused delete changes nothing, so it must not ask for a recompile either.
  EXPECT_FALSE(db_->NeedCompileAll());
  EXPECT_EQ(db_->TableCount(), 2);
  ASSERT_TRUE(db_->DeleteTable(1));
  // Once its only derived table is gone, A can be deleted like any other, so derived tables have
  // to be deleted before their parents.
  EXPECT_FALSE(db_->GetTable(0)->HasDerivativeTable());
  EXPECT_EQ(db_->CanDeleteTable(0), 0);
  ASSERT_TRUE(db_->DeleteTable(0));
  EXPECT_EQ(db_->TableCount(), 0);
}

TEST_F(TablesTest, DerivedTablesInheritFieldsAndFollowTheirParentAcrossRenumbering) {
  // X exists only to be deleted later, which shifts the whole family: A from 1 to 0, B from 2 to
  // 1, C from 3 to 2.
  ASSERT_EQ(db_->AddTable(u"X", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 1);
  CDBTable* a = db_->GetTable(1);
  ASSERT_EQ(a->AddField(u"i", FIELDTYPE_INT), 1);
  ASSERT_EQ(a->AddField(u"d", FIELDTYPE_DOUBLE), 2);
  ASSERT_EQ(a->AddField(u"l", FIELDTYPE_INT64), 3);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL, a), 2);
  // B starts with the inner ID and the three fields of A at 0 to 3, so its own first field gets
  // index 4.
  ASSERT_EQ(db_->GetTable(2)->AddField(u"own", FIELDTYPE_BOX), 4);
  ASSERT_EQ(db_->AddTable(u"C", TABLETYPE_NORMAL, db_->GetTable(2)), 3);
  ASSERT_TRUE(db_->DeleteTable(0));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    a = db_->GetTable(0);
    CDBTable* b = db_->GetTable(1);
    CDBTable* c = db_->GetTable(2);
    ASSERT_EQ(std::u16string(b->Name()), u"B");
    EXPECT_EQ(b->ParentTable(), a);
    EXPECT_EQ(c->ParentTable(), b);
    EXPECT_EQ(c->RootTable(), a);
    // The child stores where its parent's index word lies, not the index itself. Renumbering then
    // only has to rewrite that one word, and each derived table follows.
    EXPECT_EQ(b->GetTableStru()->parentIndexWord, a->GetTableStru()->indexWord);
    // A family keeps its records in one block, that of the root table, which is why inherited
    // fields need the same layout in each member.
    EXPECT_EQ(b->RecordBlock(), a->RecordBlock());
    EXPECT_EQ(c->RecordBlock(), a->RecordBlock());
    EXPECT_EQ(a->FieldCount(), 4);
    EXPECT_EQ(b->FieldCount(), 5);
    EXPECT_EQ(c->FieldCount(), 5);
    // C adds no field of its own, so it must match A in the first four and hold B's field as its
    // fifth.
    for (CDBTable* derived : {b, c}) {
      for (int i = 0; i < a->FieldCount(); ++i) {
        const FieldStru* p = a->GetField(i)->GetFieldStru();
        const FieldStru* d = derived->GetField(i)->GetFieldStru();
        EXPECT_EQ(std::u16string(d->name), std::u16string(p->name));
        EXPECT_EQ(d->type, p->type);
        EXPECT_EQ(d->offset, p->offset);
        EXPECT_EQ(d->width, p->width);
        EXPECT_EQ(d->nullFlagIndex, p->nullFlagIndex);
      }
      EXPECT_EQ(derived->FindField(u"own"), 4);
      // The 12-byte record head, then int, double and 64-bit integer from A: the own field starts
      // at 32 in both B and C.
      EXPECT_EQ(derived->GetField(4)->Offset(), 12 + 4 + 8 + 8);
    }
    EXPECT_EQ(a->FindField(u"own"), -1);
    db_.Reopen();
  }
}

// Every subtree holds one contiguous run of the depth-first numbers.
TEST_F(TablesTest, EachSubtreeIsOneContiguousRange) {
  struct Add {
    const char16_t* name;
    const char16_t* parent;
  };
  // Two families added in mixed order, so index order differs from depth-first order. Below A are
  // B with C and G, and D with H; below E is F.
  const Add adds[] = {{u"A", nullptr}, {u"E", nullptr}, {u"B", u"A"}, {u"F", u"E"},
                      {u"C", u"B"},    {u"D", u"A"},    {u"G", u"B"}, {u"H", u"D"}};
  for (const Add& add : adds) {
    CDBTable* parent = add.parent != nullptr ? db_->GetTable(add.parent) : nullptr;
    ASSERT_GE(db_->AddTable(add.name, TABLETYPE_NORMAL, parent), 0);
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    CTableSortTree* tree = db_->TableSortTree();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->ArrayLength(), 8);
    std::set<int> orders;
    for (int i = 0; i < db_->TableCount(); ++i) {
      CDBTable* t = db_->GetTable(i);
      orders.insert(tree->order(t->ID()));
      EXPECT_EQ(tree->index(t->ID()), i);
      const int low = tree->order(t->ID());
      // The boundary is the ID of the last table in the subtree. Its number and the table's own
      // number enclose the range: for B it must hold B, C and G, for D only D and H.
      const int high = tree->order(tree->tableIDBoundary(t->ID()));
      for (int j = 0; j < db_->TableCount(); ++j) {
        CDBTable* u = db_->GetTable(j);
        bool below = false;
        // Decides by walking up the parents whether u is t or lies below it, independently of the
        // numbers being tested. A table counts as below itself, and inherit() has to agree.
        for (CDBTable* p = u; p != nullptr; p = p->ParentTable()) below = below || p == t;
        const int o = tree->order(u->ID());
        EXPECT_EQ(below, o >= low && o <= high) << i << " " << j;
        EXPECT_EQ(below, tree->inherit(t->ID(), u->ID()));
      }
    }
    // Eight different numbers for eight tables; a shared number would shrink the set.
    EXPECT_EQ(orders.size(), 8u);
    db_.Reopen();
  }
}

TEST_F(TablesTest, EveryFieldTypeKeepsItsLayoutAcrossReopen) {
  ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL), 0);
  CDBTable* t = db_->GetTable(0);
  std::vector<FieldType> types;
  for (int type = FIELDTYPE_INT; type <= FIELDTYPE_COORD3D; ++type) types.push_back(static_cast<FieldType>(type));
  // Enough integers to fill the first null-bit word and grow a second one.
  for (int i = 0; i < 33; ++i) types.push_back(i % 2 == 0 ? FIELDTYPE_INT : FIELDTYPE_INT64);
  for (size_t i = 0; i < types.size(); ++i) {
    const std::u16string name = u"f" + vorntest::Widen(std::to_string(i));
    ASSERT_EQ(t->AddField(name.c_str(), types[i]), static_cast<int>(i) + 1);
  }
  // A name already in use is reported by -1, while a type that cannot be added is thrown as a C
  // string.
  EXPECT_EQ(t->AddField(u"f0", FIELDTYPE_INT), -1);
  EXPECT_THROW(t->AddField(u"bad", static_cast<FieldType>(22)), const char*);
  EXPECT_THROW(t->AddField(u"bad", FIELDTYPE_ID), const char*);

  std::vector<FieldStru> before;
  // Replays the layout: own fields follow the record head without gaps, in the order they were
  // added, each as wide as its type's value.
  int offset = kRecordHeadSize;
  std::set<int> bits;
  for (int i = 0; i < t->FieldCount(); ++i) {
    const FieldStru* s = t->GetField(i)->GetFieldStru();
    before.push_back(*s);
    // The inner ID lies inside the record head, so the running offset does not apply to it.
    if (i == 0) continue;
    EXPECT_EQ(s->offset, offset) << i;
    EXPECT_EQ(s->width, FieldValueWidth(s->type)) << i;
    offset += s->width;
    if (FieldTypeHasNullBit(s->type)) {
      // insert() reports false for a number already in the set, so two fields sharing a null bit
      // would be caught here.
      EXPECT_TRUE(bits.insert(s->nullFlagIndex).second) << i;
    } else {
      EXPECT_EQ(s->nullFlagIndex, -1) << i;
    }
  }
  // Two of the types in the first loop have a null bit and so do the 33 added integers, which
  // gives 35 bits numbered 0 to 34. One 32-bit word is too small, so the flags take two words, or
  // 8 bytes.
  EXPECT_EQ(bits.size(), 35u);
  EXPECT_EQ(*bits.rbegin(), 34);
  EXPECT_EQ(t->GetTableStru()->bitFlagLength, 8);
  const int recordSize = t->RecordSize();
  // Head and cells together end at offset; the null-bit bytes are counted on top of that.
  EXPECT_EQ(recordSize, offset + 8);

  db_.Reopen();
  t = db_->GetTable(0);
  ASSERT_EQ(t->FieldCount(), static_cast<int>(before.size()));
  for (int i = 0; i < t->FieldCount(); ++i) {
    // Compares the whole stored structure byte by byte, so a change in a member not named in this
    // test shows up as well.
    EXPECT_EQ(std::memcmp(t->GetField(i)->GetFieldStru(), &before[static_cast<size_t>(i)],
                          sizeof(FieldStru)),
              0)
        << i;
    EXPECT_EQ(t->GetField(i)->Type(), before[static_cast<size_t>(i)].type);
  }
  EXPECT_EQ(t->RecordSize(), recordSize);
  EXPECT_EQ(t->BitFlagManager()->Length(), 8);
  // Another field after reopen takes the next free bit.
  ASSERT_GT(t->AddField(u"again", FIELDTYPE_INT), 0);
  // Bits 0 to 34 are taken and the second word reaches to 63, so 35 fits without growing the
  // flags. The cell starts where the last one ended; the 8 flag bytes in the record size do not
  // push it back.
  EXPECT_EQ(t->GetField(t->FieldCount() - 1)->NullFlagIndex(), 35);
  EXPECT_EQ(t->GetField(t->FieldCount() - 1)->Offset(), offset);
}

TEST_F(TablesTest, AFieldAddedToAPropertyTableMovesItsRecord) {
  ASSERT_EQ(db_->AddTable(u"P", TABLETYPE_PROP), 0);
  CDBTable* p = db_->GetTable(0);
  ASSERT_EQ(p->RecordCount(), 1);
  EXPECT_EQ(p->AddField(u"x", FIELDTYPE_INT), 1);
  EXPECT_EQ(p->FieldCount(), 2);
  // The record is fetched only after AddField, because the added field makes the record larger and
  // moves it.
  CDBRecord* record = p->GetPropRecord();
  ASSERT_NE(record, nullptr);
  // In the existing record the new field starts out as null, not as zero.
  EXPECT_TRUE(p->GetField(1)->GetNull(record));
  EXPECT_TRUE(p->GetField(1)->SetInteger(record, 6));
  db_.Reopen();
  p = db_->GetTable(0);
  ASSERT_NE(p->GetPropRecord(), nullptr);
  EXPECT_EQ(p->GetField(1)->GetInteger(p->GetPropRecord()), 6);
}

std::u16string StoredText(CDBMacro* m) {
  const WChar* text = m->MapCode();
  std::u16string out = text != nullptr ? std::u16string(text) : u"<none>";
  if (text != nullptr) m->UnmapCode();
  return out;
}

std::u16string StoredText(CDBTrigger* t) {
  const WChar* text = t->MapCode();
  std::u16string out = text != nullptr ? std::u16string(text) : u"<none>";
  if (text != nullptr) t->UnmapCode();
  return out;
}

TEST_F(TablesTest, MacrosAreStoredRenamedAndDeleted) {
  ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL), 0);
  CDBTable* t = db_->GetTable(0);
  CCompilerErrorList errors;
  ASSERT_EQ(t->AddMacro(u"first"), 0);
  EXPECT_EQ(t->AddMacro(u"first"), -1);
  EXPECT_EQ(t->AddMacro(nullptr), -1);
  // Text made of white space only is refused like a null text. Neither is a compile error, so the
  // error list stays empty.
  EXPECT_EQ(t->AddMacro(u"blank", u" \n\t", errors), -1);
  EXPECT_EQ(t->AddMacro(u"null", nullptr, errors), -1);
  EXPECT_EQ(errors.Count(), 0);
  ASSERT_EQ(t->AddMacro(u"second", u"return 1;", errors), 1);
  const std::u16string longName = std::u16string(127, u'm') + u"cut";
  ASSERT_EQ(t->AddMacro(longName.c_str()), 2);
  // Macro names are cut to 127 characters like table names, and the cut name already exists.
  EXPECT_EQ(t->AddMacro(longName.c_str()), -1);
  // Adding macros alone asks for no recompile; the script and name changes further down do.
  EXPECT_FALSE(db_->NeedCompileAll());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    t = db_->GetTable(0);
    ASSERT_EQ(t->MacroCount(), 3);
    EXPECT_EQ(t->FindMacro(u"first"), 0);
    EXPECT_EQ(t->FindMacro(u"second"), 1);
    EXPECT_EQ(std::u16string(t->GetMacro(2)->Name()), longName.substr(0, 127));
    EXPECT_EQ(StoredText(t->GetMacro(0)), u"<none>");
    EXPECT_EQ(StoredText(t->GetMacro(1)), u"return 1;");
    db_.Reopen();
  }
  t = db_->GetTable(0);
  ASSERT_TRUE(t->SetMacroScript(0, u"return 2;", errors));
  EXPECT_FALSE(t->SetMacroScript(0, u"", errors));
  // Macros have indexes 0 to 2 here, so 3 is the first one out of range.
  EXPECT_FALSE(t->SetMacroScript(3, u"x", errors));
  t->SetMacroName(1, u"renamed");
  EXPECT_TRUE(db_->NeedCompileAll());
  // Removes "first", whose script was just replaced. The renamed macro moves from 1 to 0 and must
  // bring its own text along, "return 1;" and not "return 2;".
  t->DeleteMacro(0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    t = db_->GetTable(0);
    ASSERT_EQ(t->MacroCount(), 2);
    EXPECT_EQ(t->FindMacro(u"first"), -1);
    EXPECT_EQ(t->FindMacro(u"second"), -1);
    EXPECT_EQ(t->FindMacro(u"renamed"), 0);
    EXPECT_EQ(StoredText(t->GetMacro(0)), u"return 1;");
    // The deleted macro was the head of the stored chain, so the table's first link must lead to
    // the one after it.
    EXPECT_EQ(t->GetTableStru()->firstMacro, t->GetMacro(0)->Addr());
    db_.Reopen();
  }
  t = db_->GetTable(0);
  // Deletes from the back, so the remaining index does not shift between the two calls.
  t->DeleteMacro(1);
  t->DeleteMacro(0);
  EXPECT_EQ(t->MacroCount(), 0);
  EXPECT_TRUE(t->GetTableStru()->firstMacro.IsNull());
  db_.Reopen();
  EXPECT_EQ(db_->GetTable(0)->MacroCount(), 0);
}

TEST_F(TablesTest, TriggersAreStoredInTheirChains) {
  ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL), 0);
  CDBTable* t = db_->GetTable(0);
  CCompilerErrorList errors;
  // Two triggers of one kind and one of another: the first two share a chain in the order they
  // were added, the third starts its own.
  CDBTrigger* a = t->AddAfterAddRecordTrigger();
  CDBTrigger* b = t->AddAfterAddRecordTrigger();
  CDBTrigger* d = t->AddBeforeDeleteRecordTrigger();
  ASSERT_TRUE(a != nullptr && b != nullptr && d != nullptr);
  a->SetName(std::u16string(200, u'a').c_str());
  b->SetName(u"b");
  d->SetName(u"d");
  b->SetCode(u"x = 1;", errors, false);  // stored, not compiled
  EXPECT_EQ(errors.Count(), 0);
  db_.Reopen();
  t = db_->GetTable(0);
  a = t->FirstAfterAddRecordTrigger();
  ASSERT_NE(a, nullptr);
  // Trigger names are cut at 127 characters too; 200 were given.
  EXPECT_EQ(std::u16string(a->Name()), std::u16string(127, u'a'));
  b = a->Next();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::u16string(b->Name()), u"b");
  EXPECT_EQ(StoredText(b), u"x = 1;");
  EXPECT_EQ(b->Next(), nullptr);
  ASSERT_NE(t->FirstBeforeDeleteRecordTrigger(), nullptr);
  EXPECT_EQ(std::u16string(t->FirstBeforeDeleteRecordTrigger()->Name()), u"d");

  t->DeleteBeforeDeleteRecordTrigger(a);  // not of that chain: ignored
  t->DeleteAfterAddRecordTrigger(a);
  // The head moves on to b, which remains the same object in memory.
  EXPECT_EQ(t->FirstAfterAddRecordTrigger(), b);
  t->DeleteBeforeDeleteRecordTrigger(t->FirstBeforeDeleteRecordTrigger());
  db_.Reopen();
  t = db_->GetTable(0);
  ASSERT_NE(t->FirstAfterAddRecordTrigger(), nullptr);
  EXPECT_EQ(std::u16string(t->FirstAfterAddRecordTrigger()->Name()), u"b");
  EXPECT_EQ(t->FirstAfterAddRecordTrigger()->Next(), nullptr);
  EXPECT_EQ(t->FirstBeforeDeleteRecordTrigger(), nullptr);
  // Deleting the only trigger of a kind must clear the stored link, or the next open would follow
  // it to a freed trigger.
  EXPECT_TRUE(t->GetTableStru()->firstBeforeDeleteTrigger.IsNull());
}

TEST(TablesNoRelShip, ScriptsAreRefusedWithAMessage) {
  vorntest::DbFixture db(vorntest::DbOptions().Relationships(false));
  ASSERT_EQ(db->AddTable(u"T", TABLETYPE_NORMAL), 0);
  CDBTable* t = db->GetTable(0);
  CCompilerErrorList errors;
  // With relationships switched off a macro that comes with a script is refused as a whole. The
  // reason is put into the error list with position -1, since it concerns no place in the text.
  EXPECT_EQ(t->AddMacro(u"m", u"return 1;", errors), -1);
  ASSERT_EQ(errors.Count(), 1);
  EXPECT_EQ(errors.GetError(0)->position, -1);
  EXPECT_EQ(std::u16string(errors.GetError(0)->text), u"当前数据库禁止了关联关系，因此不能编辑脚本");
  // Without a script there is nothing to refuse, so the bare macro and the trigger below can still
  // be created.
  ASSERT_EQ(t->AddMacro(u"m"), 0);
  EXPECT_FALSE(t->SetMacroScript(0, u"return 1;", errors));
  CDBTrigger* trigger = t->AddAfterAddRecordTrigger();
  ASSERT_NE(trigger, nullptr);
  trigger->SetCode(u"x = 1;", errors, true);
  // One entry each from AddMacro, SetMacroScript and SetCode. SetCode is checked only through this
  // list, and by the text that must not have been stored.
  EXPECT_EQ(errors.Count(), 3);
  EXPECT_EQ(StoredText(trigger), u"<none>");
  EXPECT_EQ(StoredText(t->GetMacro(0)), u"<none>");
}

// A table with fields, macros and triggers added and deleted again and
// again leaves the file no larger: everything it stored is freed.
TEST_F(TablesTest, DeletingATableFreesWhatItStored) {
  ASSERT_EQ(db_->AddTable(u"keep", TABLETYPE_NORMAL), 0);
  CCompilerErrorList errors;
  int pagesAfterWarmUp = 0;
  for (int round = 0; round < 120; ++round) {
    ASSERT_EQ(db_->AddTable(u"T", TABLETYPE_NORMAL), 1);
    CDBTable* t = db_->GetTable(1);
    ASSERT_EQ(t->AddField(u"i", FIELDTYPE_INT), 1);
    ASSERT_EQ(t->AddField(u"b", FIELDTYPE_BOX), 2);
    ASSERT_EQ(t->AddMacro(u"m", u"return 1;", errors), 0);
    ASSERT_EQ(t->AddMacro(u"n"), 1);
    t->AddAfterAddRecordTrigger()->SetCode(u"x = 1;", errors, false);
    t->AddBeforeDeleteRecordTrigger()->SetName(u"d");
    ASSERT_TRUE(t->SetDescriptionName(u"描述"));
    // U copies T's fields and depends on T, so it has to be deleted first.
    ASSERT_EQ(db_->AddTable(u"U", TABLETYPE_NORMAL, t), 2);
    ASSERT_TRUE(db_->DeleteTable(2));
    ASSERT_TRUE(db_->DeleteTable(1));
    // The baseline is taken after eleven rounds, when the space freed by earlier rounds is already
    // being reused. If a round left anything behind, the 109 that follow would add up to more than
    // the one page allowed below.
    if (round == 10) pagesAfterWarmUp = db_->FileManager()->GetPageCount();
  }
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_LE(db_->FileManager()->GetPageCount(), pagesAfterWarmUp + 1);
  EXPECT_EQ(db_->TableCount(), 1);
  // "keep" has ID 0, and 120 rounds of two tables use up 1 to 240, although only one table is
  // left.
  EXPECT_EQ(db_->MaxTableID(), 240);
  db_.Reopen();
  EXPECT_EQ(db_->TableCount(), 1);
  EXPECT_EQ(std::u16string(db_->GetTable(0)->Name()), u"keep");
}

// Adding a table is no schema change for the command log: the steps before
// it can still be undone. Renaming and deleting empty the log.
TEST_F(TablesTest, AddingATableKeepsTheUndoHistory) {
  coretest::RegisterCellCommand(*db_);
  const FileAddress cell = coretest::NewCell(*db_, 1);
  coretest::SetCell(*db_, cell, 2);
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  EXPECT_TRUE(db_->LogEnabled());
  EXPECT_FALSE(db_->NeedCompileAll());
  // Undo takes back the last logged step, which is the cell's change from 1 to 2. The table was
  // added after it, but left no step of its own and so remains.
  db_->Undo();
  EXPECT_EQ(coretest::ReadCell(*db_, cell), 1);
  EXPECT_EQ(db_->TableCount(), 1);

  coretest::SetCell(*db_, cell, 3);
  db_->SetName(0, u"B");
  // Renaming has emptied the log, so there is nothing to take back and the cell keeps 3.
  db_->Undo();
  EXPECT_EQ(coretest::ReadCell(*db_, cell), 3);
  EXPECT_TRUE(db_->LogEnabled());
}

// Index words that disagree with the chain (a damaged file) are rewritten
// at open, so derived tables still find their parents.
TEST_F(TablesTest, MisnumberedIndexWordsAreMendedAtOpen) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL), 1);
  ASSERT_EQ(db_->AddTable(u"C", TABLETYPE_NORMAL, db_->GetTable(1)), 2);
  {
    db_->FileManager()->BeginAtom();
    // B is second in the chain, so its word should hold 1. C finds its parent through this very
    // word, and with 7 in it would look for a table that does not exist.
    const FileAddress word = db_->GetTable(1)->GetTableStru()->indexWord;
    coretest::WriteCell(*db_, word, 7);
    db_->FileManager()->EndAtom();
  }
  const vorntest::LogCapture& log = db_.Log();
  db_.Reopen();
  EXPECT_TRUE(log.Has(u"表的索引与表链位置不符！"));
  ASSERT_EQ(db_->TableCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db_->GetTable(i)->Index(), i);
  EXPECT_EQ(db_->GetTable(2)->ParentTable(), db_->GetTable(1));
}

// A chain that loops back is cut where it repeats.
TEST_F(TablesTest, ALoopingTableChainOpensWithTheTablesBeforeTheLoop) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL), 1);
  {
    db_->FileManager()->BeginAtom();
    CDBTable* b = db_->GetTable(1);
    // Makes the chain run A, B, A and so on without end.
    b->GetTableStru()->nextTable = db_->GetTable(0)->DescriptorAddress();
    b->SetDataChanged();
    // The stored count is raised as well, so that it cannot stop the walk after two tables; the
    // repeated descriptor has to. The count lies in page 0, which is therefore marked as changed.
    db_->GetDatabaseStru()->tableCount = 50;
    db_->FileManager()->SetCacheChanged(0);
    db_->FileManager()->EndAtom();
  }
  const vorntest::LogCapture& log = db_.Log();
  db_.Reopen();
  EXPECT_EQ(db_->TableCount(), 2);
  EXPECT_TRUE(log.Has(u"数据库的表链与表数不符！"));
  EXPECT_EQ(db_->FindTable(u"B"), 1);
}

// A stored layout whose cells or null bits would lie outside the record is
// not built: the chain ends at that table, as at any descriptor that cannot
// be read, and reading the tables before it touches no byte past a record.
TEST(TablesDamage, AFieldLayoutOutsideTheRecordEndsTheChainAtItsTable) {
  struct Damage {
    const char* what;
    std::function<void(FieldStru*, TableStru*)> apply;  // on B's box field and B
  };
  // Own cells start at offset 12, so an offset of 8 reaches into the record head. The other
  // entries break one rule each: the cell's place and width, its type, its script slot, the number
  // of its null bit and the length of the null-bit bytes.
  const Damage damages[] = {
      {"cell far past the record", [](FieldStru* f, TableStru*) { f->offset = 12451956; }},
      {"cell over the record head", [](FieldStru* f, TableStru*) { f->offset = 8; }},
      {"cell narrower than its value", [](FieldStru* f, TableStru*) { f->width = 4; }},
      {"cell reaching past the last one", [](FieldStru* f, TableStru*) { f->width += 100; }},
      {"unknown type", [](FieldStru* f, TableStru*) { f->type = 77; }},
      {"script slot missing", [](FieldStru* f, TableStru*) { f->isScriptField = 1; }},
      {"null bit far out", [](FieldStru* f, TableStru*) { f->nullFlagIndex = 1 << 30; }},
      {"negative null-bit bytes", [](FieldStru*, TableStru* t) { t->bitFlagLength = -1; }},
      {"huge null-bit bytes", [](FieldStru*, TableStru* t) { t->bitFlagLength = 1 << 28; }},
  };
  for (const Damage& d : damages) {
    vorntest::DbFixture db;
    // Field 0 is the inner ID, so the box is field 2 in both tables. B has another integer after
    // the box, which a widened box cell would run into.
    vorntest::SchemaBuilder(db).Table(u"A").Int(u"i").Box(u"b").Table(u"B").Int(u"i").Box(u"b").Int(u"j").Build();
    for (const char16_t* name : {u"A", u"B"}) {
      CDBTable* t = db->GetTable(name);
      // B gets a record too, so there is stored data that would be read with the damaged layout if
      // B were built.
      ASSERT_TRUE(t->AddRecord(t->NewRecord(), true)) << d.what;
    }
    {
      CDBTable* b = db->GetTable(u"B");
      db->BeginAtom();
      d.apply(b->GetField(2)->GetFieldStru(), b->GetTableStru());
      // The entry may have changed either structure, so both are marked.
      b->GetField(2)->SetDataChanged();
      b->SetDataChanged();
      db->EndAtom();
    }
    db.Reopen();
    EXPECT_TRUE(db.Log().Has(u"表的字段布局已损坏！")) << d.what;
    // B is dropped and A, which comes before it, stays usable.
    ASSERT_EQ(db->TableCount(), 1) << d.what;
    CDBTable* a = db->GetTable(0);
    EXPECT_EQ(db->FindTable(u"A"), 0) << d.what;
    CFileAddressList list;
    a->GetAllRecords(&list);
    ASSERT_EQ(list.GetCount(), 1) << d.what;
    RecordFreeGuard r(a->CreateRecordMap(list[0]));
    ASSERT_NE(r.get(), nullptr) << d.what;
    // The box was never set, so null is the right answer. It also shows that A's record is still
    // read with A's own layout.
    EXPECT_TRUE(a->GetField(2)->GetNull(r.get())) << d.what;
  }
}

// Tables loaded at open and tables added later both keep their calculated
// values in the temporary file's block.
TEST_F(TablesTest, TablesUseTheTemporaryBlock) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  // A precondition of the checks below: if both names stood for the same block, comparing with it
  // would prove nothing.
  ASSERT_NE(db_->TempBlock(), db_->Block());
  EXPECT_EQ(db_->GetTable(0)->TempBlock(), db_->TempBlock());
  db_.Reopen();
  ASSERT_NE(db_->TempBlock(), db_->Block());
  EXPECT_EQ(db_->GetTable(0)->TempBlock(), db_->TempBlock());
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL), 1);
  EXPECT_EQ(db_->GetTable(1)->TempBlock(), db_->TempBlock());
}

TEST_F(TablesTest, AReadOnlyFileListsItsTablesAndRefusesChanges) {
  ASSERT_EQ(db_->AddTable(u"A", TABLETYPE_NORMAL), 0);
  ASSERT_EQ(db_->AddTable(u"B", TABLETYPE_NORMAL, db_->GetTable(0)), 1);
  db_.OpenReadOnly();
  ASSERT_EQ(db_->TableCount(), 2);
  EXPECT_EQ(db_->GetTable(1)->ParentTable(), db_->GetTable(0));
  EXPECT_EQ(db_->AddTable(u"C", TABLETYPE_NORMAL), -1);
  EXPECT_FALSE(db_->DeleteTable(1));
  // SetName returns no result, so the refusal shows only in B still being found by its old name.
  db_->SetName(1, u"renamed");
  EXPECT_EQ(db_->FindTable(u"B"), 1);
  EXPECT_EQ(db_->MaxTableID(), 1);
}

// Index keys compare by their tables' depth-first numbers, and adding or
// deleting a table renumbers the tables. The trees stay sorted, and the
// descents a thread remembered before the change stay true, because the
// tables numbered before keep their relative order: a new derived table
// comes first among its parent's derived tables, a new root table last.
// After each change every value is looked up through the family's unique
// index, with the earlier lookups' descents still remembered, and some
// values are rewritten and new records added (inserts beside those keys).
TEST(TableOrderAcrossSchemaChanges, IndexLookupsFindEveryRecordAfterEachChange) {
  vorntest::DbFixture db;
  vorntest::SchemaBuilder(db).Table(u"T").Int(u"v", vorntest::Unique).Derived(u"D1", u"T").Table(u"R").Build();
  // The index is unique, so the value alone identifies a record. Each helper that changes the
  // database updates this map as well.
  std::map<int, std::pair<std::u16string, FileAddress>> expected;  // value -> table, record
  auto add = [&](const std::u16string& table, int value) {
    CDBTable* t = vorntest::Table(db, table);
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_TRUE(t->GetField(u"v")->SetInteger(r.get(), value));
    }
    ASSERT_TRUE(t->AddRecord(at, true));
    expected[value] = {table, at};
  };
  auto lookUpAll = [&](const char* step) {
    SCOPED_TRACE(step);
    // Searches from T, the root of the family, whose index also covers the records of the derived
    // tables.
    CDBTable* t = vorntest::Table(db, u"T");
    const int v = t->FindField(u"v");
    int wrong = 0;
    for (const auto& [value, where] : expected) {
      // Reset for each value, so that a search that fails cannot pass with the address found
      // before it.
      FileAddress found = kNullFileAddress;
      t->Find(v, value, found, false);
      RecordFreeGuard r(t->CreateRecordMap(found));
      // Address and table both have to match. Misses are counted rather than reported singly, so
      // one fault does not print hundreds of lines.
      if (found != where.second || r.get() == nullptr || r->Table()->Name() != where.first) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // Probes below the smallest key, between two keys and above the largest. The count check
    // leaves out a probe that has become a real value.
    for (int missing : {-1, 1, 100001}) {
      FileAddress found = kNullFileAddress;
      if (expected.count(missing) == 0) {
        EXPECT_FALSE(t->Find(v, missing, found, false)) << missing;
      }
    }
  };
  // Moves a few values by one into free odd numbers, so keys leave and
  // enter leaves the lookups passed.
  auto rewrite = [&](int from) {
    // Four values, 100 apart: from 10 these are 10, 110, 210 and 310, which become 11, 111, 211
    // and 311. The other odd values added in this test end in 3 or 5, so the moves never meet a
    // key in use.
    for (int value = from; value < from + 400; value += 100) {
      auto it = expected.find(value);
      if (it == expected.end()) continue;
      CDBTable* t = vorntest::Table(db, it->second.first);
      {
        RecordFreeGuard r(t->CreateRecordMap(it->second.second));
        ASSERT_TRUE(t->GetField(u"v")->SetInteger(r.get(), value + 1));
      }
      // Adding to a std::map leaves its iterators valid, so the old entry can still be read here;
      // it is erased afterwards.
      expected[value + 1] = it->second;
      expected.erase(value);
    }
  };
  // Even k go to T and odd k to D1, so neighbouring keys such as 0, 2 and 4 belong to different
  // tables in turn.
  for (int k = 0; k < 800; ++k) add(k % 2 == 0 ? u"T" : u"D1", 2 * k);  // several leaves
  lookUpAll("at first");

  ASSERT_GE(db->AddTable(u"D2", TABLETYPE_NORMAL, vorntest::Table(db, u"T")), 0);
  lookUpAll("a derived table added before D1");
  // Odd values from 3 to 983, which land between the keys already there.
  for (int k = 0; k < 50; ++k) add(u"D2", 20 * k + 3);
  rewrite(10);
  lookUpAll("records in it");

  ASSERT_GE(db->AddTable(u"R2", TABLETYPE_NORMAL), 0);
  // Two schema changes in a row before the next lookup, one adding a root table and one going a
  // level deeper below D1.
  ASSERT_GE(db->AddTable(u"D3", TABLETYPE_NORMAL, vorntest::Table(db, u"D1")), 0);
  for (int k = 0; k < 50; ++k) add(u"D3", 20 * k + 13);
  rewrite(30);
  lookUpAll("a root table and a table below D1 added");

  ASSERT_TRUE(db->DeleteTable(vorntest::Table(db, u"D2")->Index()));
  // D2's records went with their table, so they are no longer expected.
  std::erase_if(expected, [](const auto& e) { return e.second.first == u"D2"; });
  lookUpAll("D2 deleted");
  rewrite(50);
  lookUpAll("values moved after the delete");

  db.Reopen();
  lookUpAll("reopened");
  rewrite(70);
  for (int k = 0; k < 20; ++k) add(u"D1", 40 * k + 5);
  lookUpAll("changed after the reopen");
  // The word means "failed": no message with it may be in the log, even when each lookup above
  // gave the right result.
  EXPECT_FALSE(db.Log().Has(u"失败")) << db.Log().Text();
}

}  // namespace
