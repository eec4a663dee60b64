/*
 * Exercises the chains of stored macros and triggers that start at addresses held in table and
 * field descriptors. A typical test writes items into the block, appends them to a chain head,
 * then reloads or reopens the tables so that new objects are built from the stored data and can be
 * compared with what was written. Table and field objects from before such a reload are deleted by
 * it, so they have to be fetched again. The last test uses no storage: it builds a very long
 * trigger chain in memory and destroys it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "table/macro.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "table/tests/storagefixture.h"
#include "table/trigger.h"

namespace {

using namespace qor;

// A null head gives an empty vector, and the names are copied, so the result stays usable after
// the tables are reloaded.
std::vector<std::u16string> TriggerNames(const CDBTrigger* first) {
  std::vector<std::u16string> names;
  for (const CDBTrigger* t = first; t != nullptr; t = t->Next()) names.emplace_back(t->Name());
  return names;
}

// The text is copied before UnmapCode, because the mapped pointer must not be used afterwards. A
// trigger without text maps to null, is not unmapped, and reads here as an empty string.
std::u16string Code(CDBTrigger* t) {
  const char16_t* text = t->MapCode();
  std::u16string s = text != nullptr ? text : u"";
  if (text != nullptr) t->UnmapCode();
  return s;
}

// Table 0 has its inner ID field at index 0, so the field f added here is GetField(1) in the
// tests.
class ScriptStru : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.AddRootTable(u"t");
    fx.AddField(0, u"f", FIELDTYPE_INT);
  }
  CBlock* block() { return fx.Block(); }
  // Looked up on each call instead of being kept, since ReloadTables and Reopen delete the table
  // object behind it.
  TableStru* table() { return fx.Table(0)->GetTableStru(); }
  // The head lies inside a descriptor that this helper does not mark as changed; a test that
  // reopens the file calls SetDataChanged on the owner itself.
  FileAddress Add(FileAddress* head, const char16_t* name, const char16_t* text) {
    const FileAddress a = NewScriptStru(block(), name, text);
    EXPECT_FALSE(a.IsNull());
    EXPECT_TRUE(AppendScriptStru(block(), head, a));
    return a;
  }
  vorntest::StorageFixture fx;
};

TEST_F(ScriptStru, MacrosLoadInStoredOrderWithTheirTexts) {
  Add(&table()->firstMacro, u"first", u"return 1;");
  Add(&table()->firstMacro, u"second", nullptr);
  // The count is stored apart from the chain, and appending sees just the head address, so it has
  // to be set by hand to match the two items.
  table()->macroCount = 2;
  fx.Table(0)->SetDataChanged();
  fx.Reopen();
  CDBTable* t = fx.Table(0);
  ASSERT_EQ(t->MacroCount(), 2);
  EXPECT_EQ(t->FindMacro(u"second"), 1);
  EXPECT_EQ(t->FindMacro(u"third"), -1);
  // Code 1 reports that the name is already taken.
  EXPECT_EQ(t->CanAddMacro(u"first"), 1);
  CDBMacro* m = t->GetMacro(0);
  EXPECT_EQ(std::u16string(m->Name()), u"first");
  EXPECT_EQ(std::u16string(m->MapCode()), u"return 1;");
  m->UnmapCode();
  // A macro stored with null text maps to null, so there is nothing to unmap.
  EXPECT_EQ(t->GetMacro(1)->MapCode(), nullptr);
  EXPECT_EQ(m->State(), 0);
}

TEST_F(ScriptStru, TableAndFieldTriggerChains) {
  Add(&table()->firstAfterAddTrigger, u"a1", u"x");
  Add(&table()->firstAfterAddTrigger, u"a2", u"y");
  Add(&table()->firstBeforeDeleteTrigger, u"d1", u"z");
  FieldStru* f = fx.Table(0)->GetField(1)->GetFieldStru();
  Add(&f->firstBeforeUpdateTrigger, u"bu", u"b");
  Add(&f->firstAfterUpdateTrigger, u"au1", u"c");
  Add(&f->firstAfterUpdateTrigger, u"au2", u"d");
  fx.Table(0)->SetDataChanged();
  // The field's chain heads live in the field's own descriptor, so marking the table alone would
  // not cover them.
  fx.Table(0)->GetField(1)->SetDataChanged();
  fx.Reopen();
  CDBTable* t = fx.Table(0);
  EXPECT_EQ(TriggerNames(t->FirstAfterAddRecordTrigger()), (std::vector<std::u16string>{u"a1", u"a2"}));
  EXPECT_EQ(TriggerNames(t->FirstBeforeDeleteRecordTrigger()), (std::vector<std::u16string>{u"d1"}));
  CDBField* field = t->GetField(1);
  EXPECT_EQ(TriggerNames(field->FirstBeforeUpdateRecordTrigger()), (std::vector<std::u16string>{u"bu"}));
  EXPECT_EQ(TriggerNames(field->FirstAfterUpdateRecordTrigger()),
            (std::vector<std::u16string>{u"au1", u"au2"}));
  // A trigger from a field chain leads back to its field, while one from a table chain has no
  // field.
  EXPECT_EQ(field->FirstAfterUpdateRecordTrigger()->Field(), field);
  EXPECT_EQ(t->FirstAfterAddRecordTrigger()->Field(), nullptr);
  EXPECT_EQ(Code(t->FirstAfterAddRecordTrigger()->Next()), u"y");
}

TEST_F(ScriptStru, RenameRetextAndDelete) {
  Add(&table()->firstAfterAddTrigger, u"keep", u"old text");
  const FileAddress gone = Add(&table()->firstAfterAddTrigger, u"gone", u"g");
  Add(&table()->firstAfterAddTrigger, u"last", u"l");
  fx.ReloadTables();
  CDBTrigger* keep = fx.Table(0)->FirstAfterAddRecordTrigger();
  // 200 characters go in and 127 come back after the reopen.
  keep->SetName(std::u16string(200, u'k').c_str());
  EXPECT_TRUE(keep->StoreCode(u"a longer text than before, so the item is reallocated"));
  EXPECT_TRUE(UnlinkScriptStru(block(), &fx.Table(0)->GetTableStru()->firstAfterAddTrigger, gone));
  // The second attempt fails because the first one already took the item out of the chain.
  EXPECT_FALSE(UnlinkScriptStru(block(), &fx.Table(0)->GetTableStru()->firstAfterAddTrigger, gone));
  fx.Table(0)->SetDataChanged();
  // Freed after unlinking; in the other order the chain would still lead through released storage.
  FreeScriptStru(block(), gone);
  fx.Reopen();
  CDBTrigger* first = fx.Table(0)->FirstAfterAddRecordTrigger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string(first->Name()), std::u16string(127, u'k'));
  EXPECT_EQ(Code(first), u"a longer text than before, so the item is reallocated");
  EXPECT_EQ(TriggerNames(first).size(), 2u);
  EXPECT_EQ(std::u16string(first->Next()->Name()), u"last");
  EXPECT_TRUE(first->StoreCode(u""));  // an empty text frees the item
  EXPECT_EQ(first->MapCode(), nullptr);

  // Unlinking the head moves the chain start.
  EXPECT_TRUE(UnlinkScriptStru(block(), &fx.Table(0)->GetTableStru()->firstAfterAddTrigger,
                               first->Addr()));
  // Unlinking changes the stored chain and its head, not the trigger objects already built, so
  // first->Next() still gives the second item.
  EXPECT_EQ(fx.Table(0)->GetTableStru()->firstAfterAddTrigger, first->Next()->Addr());
}

TEST_F(ScriptStru, LoopingChainsAreCut) {
  const FileAddress a = Add(&table()->firstAfterAddTrigger, u"a", u"1");
  const FileAddress b = Add(&table()->firstAfterAddTrigger, u"b", u"2");
  {
    auto* stru = reinterpret_cast<TriggerStru*>(block()->GetData(b));
    // The item is edited in place in the block, and ReleaseData gets true because its bytes were
    // changed.
    stru->next = a;  // b -> a -> b -> ...
    block()->ReleaseData(b, true);
  }
  // Starting at a, the walk finds a and b and stops when a comes round again, long before the
  // limit of 100.
  EXPECT_EQ(ScriptStruChain(block(), a, 100).size(), 2u);
  fx.ReloadTables();
  EXPECT_EQ(TriggerNames(fx.Table(0)->FirstAfterAddRecordTrigger()).size(), 2u);
  // A macro count larger than the chain loads the chain only.
  table()->firstMacro = a;
  // The chain holds 2 items, so neither this count nor the end of the chain could stop a loader
  // that ignores repeats.
  table()->macroCount = 50;
  fx.ReloadTables();
  EXPECT_EQ(fx.Table(0)->FindMacro(u"b"), 1);
  // Callers walk 0..MacroCount() - 1: it counts what loaded.
  EXPECT_EQ(fx.Table(0)->MacroCount(), 2);
  EXPECT_NE(fx.Table(0)->GetMacro(1), nullptr);
}

// A chain owns its triggers one after the other; freeing a long one must not
// go as deep as the chain is long.
TEST(TriggerChain, ALongChainIsFreedWithoutRecursion) {
  // If each trigger's destructor destroyed its successor in turn, the calls would nest 200000 deep
  // and could exhaust the stack.
  constexpr int kLength = 200000;
  auto head = std::make_unique<CDBTrigger>(nullptr, FileAddress{}, nullptr, nullptr, nullptr);
  CDBTrigger* last = head.get();
  for (int i = 1; i < kLength; ++i) {
    // SetNext takes ownership, and the raw pointer to the tail makes each append a single step
    // instead of a walk from the head.
    last->SetNext(std::make_unique<CDBTrigger>(nullptr, FileAddress{}, nullptr, nullptr, nullptr));
    last = last->Next();
  }
  head.reset();
  // Getting this far is the check: a stack overflow in reset() would have ended the process.
  SUCCEED();
}

}  // namespace
