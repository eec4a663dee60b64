// The filter managers of a database: adding, finding, renaming, resizing
// and deleting them through the database, each checked again after the
// file is closed and reopened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/filtermanager.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// Each check goes through db_ in two ways: the arrow reaches the database itself, while the dot
// reaches the fixture around it, whose Reopen closes and opens the file. Pointers taken from the
// database before a Reopen are fetched again afterwards.
class FilterManagersTest : public ::testing::Test {
 protected:
  // Names in stored-chain order.
  std::vector<std::u16string> ChainNames() {
    // Names come from the in-memory array first, then the stored chain is walked from its head and
    // compared by address, so a test that calls this checks both views at once.
    std::vector<std::u16string> names;
    for (int i = 0; i < db_->FilterManagerCount(); ++i) {
      CFilterManager* m = db_->GetFilterManager(i);
      EXPECT_EQ(m->Index(), i);
      names.emplace_back(m->Name());
    }
    // The stored chain must agree with the array.
    FileAddress at = db_->GetDatabaseStru()->firstFilterManager;
    size_t n = 0;
    // The bound on n ends the walk even if the chain loops or runs too long; the address left over
    // then fails the null check. A chain that is too short stops with n below the array size and
    // fails the count check.
    for (; !at.IsNull() && n < names.size(); ++n) {
      EXPECT_EQ(at, db_->GetFilterManager(static_cast<int>(n))->Address());
      at = db_->GetFilterManager(static_cast<int>(n))->Stru()->next;
    }
    EXPECT_TRUE(at.IsNull());
    EXPECT_EQ(n, names.size());
    EXPECT_EQ(db_->GetDatabaseStru()->filterManagerCount, static_cast<int>(names.size()));
    return names;
  }

  // GoogleTest builds a new fixture object for each test, so indexes start at 0 in each one.
  vorntest::DbFixture db_;
};

TEST_F(FilterManagersTest, NameChecks) {
  // The answers tell the reasons apart: 15 for null, 16 for empty, 1 for a name already taken and
  // 0 for a usable one. Adding folds these refusals into -1.
  EXPECT_EQ(db_->CanAddFilterManager(nullptr), 15);
  EXPECT_EQ(db_->CanAddFilterManager(u""), 16);
  EXPECT_EQ(db_->CanAddFilterManager(u"a"), 0);
  EXPECT_EQ(db_->CanSetFilterManagerName(u"a"), 0);
  EXPECT_EQ(db_->AddFilterManager(u"a", 4), 0);
  EXPECT_EQ(db_->CanAddFilterManager(u"a"), 1);
  EXPECT_EQ(db_->CanSetFilterManagerName(u"a"), 1);
  EXPECT_EQ(db_->AddFilterManager(u"a", 4), -1);
  EXPECT_EQ(db_->AddFilterManager(nullptr, 4), -1);
  EXPECT_EQ(db_->AddFilterManager(u"", 4), -1);
  EXPECT_EQ(db_->AddFilterManager(u"b", -1), -1);
  // Names are compared as stored: cut at 127 characters.
  const std::u16string longName(130, u'n');
  // The refused adds above used up no index, so this one gets 1. Its 130 characters are stored as
  // 127, which is why both the 127 and the 128 character prefixes match it below.
  EXPECT_EQ(db_->AddFilterManager(longName.c_str(), 4), 1);
  EXPECT_EQ(db_->CanAddFilterManager(longName.substr(0, 127).c_str()), 1);
  EXPECT_EQ(db_->FindFilterManager(longName.substr(0, 128).c_str()), 1);
  EXPECT_EQ(db_->FilterManagerCount(), 2);
  EXPECT_EQ(db_->GetFilterManager(2), nullptr);
  EXPECT_EQ(db_->GetFilterManager(-1), nullptr);
}

TEST_F(FilterManagersTest, AddRenameDeleteSurviveReopen) {
  ASSERT_EQ(db_->AddFilterManager(u"点", 4), 0);
  ASSERT_EQ(db_->AddFilterManager(u"线", 8), 1);
  ASSERT_EQ(db_->AddFilterManager(u"面", 12), 2);
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"点", u"线", u"面"}));
  db_.Reopen();
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"点", u"线", u"面"}));
  EXPECT_EQ(db_->GetFilterManager(1)->FilterSize(), 8);

  db_->SetFilterManagerName(1, u"边");
  // The call gives no answer here, so the refusal shows only in the chain after the reopen, where
  // the third name is unchanged.
  db_->SetFilterManagerName(2, u"点");  // taken by another: refused
  EXPECT_EQ(db_->FindFilterManager(u"线"), -1);
  EXPECT_EQ(db_->FindFilterManager(u"边"), 1);
  EXPECT_EQ(db_->GetDatabaseStru()->needCompile, 0);
  db_.Reopen();
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"点", u"边", u"面"}));

  // Removing the middle entry moves the later one down, from index 2 to 1. Unlike the renames, a
  // deletion sets needCompile.
  db_->DeleteFilterManager(1);
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"点", u"面"}));
  EXPECT_EQ(db_->FindFilterManager(u"面"), 1);
  EXPECT_EQ(db_->GetDatabaseStru()->needCompile, 1);
  db_->DeleteFilterManager(0);
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"面"}));
  db_.Reopen();
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"面"}));
  EXPECT_EQ(db_->FindFilterManager(u"面"), 0);
  db_->DeleteFilterManager(0);
  // Deleting the last manager must also clear the stored head, or the next add would link behind a
  // dead descriptor.
  EXPECT_TRUE(db_->GetDatabaseStru()->firstFilterManager.IsNull());
  EXPECT_EQ(db_->AddFilterManager(u"新", 4), 0);
  db_.Reopen();
  EXPECT_EQ(ChainNames(), (std::vector<std::u16string>{u"新"}));
}

TEST_F(FilterManagersTest, ItemsSurviveReopenAndResizeDropsThem) {
  ASSERT_EQ(db_->AddFilterManager(u"f", 4), 0);
  const int32_t a = 11, b = 22;
  db_->BeginEdit();
  // The filter size of 4 matches the bytes of one int32_t key, and the second argument is the
  // reference count read back below as 2.
  EXPECT_EQ(db_->GetFilterManager(0)->Add(&a, 2, true), 0);
  EXPECT_EQ(db_->GetFilterManager(0)->Add(&b, 1, true), 1);
  EXPECT_TRUE(db_->EndEdit(u"u", u"r"));
  db_.Reopen();
  CFilterManager* m = db_->GetFilterManager(0);
  EXPECT_EQ(m->Find(&a), 0);
  EXPECT_EQ(m->RefCount(0), 2);
  db_->SetFilterManagerFilterSize(0, 4);  // same size: kept
  EXPECT_EQ(m->Find(&b), 1);
  // The pointer m stays in use after this call, so a resize has to empty the manager in place.
  db_->SetFilterManagerFilterSize(0, 8);
  EXPECT_EQ(m->ItemCount(), 0);
  EXPECT_EQ(m->FilterSize(), 8);
  db_.Reopen();
  EXPECT_EQ(db_->GetFilterManager(0)->FilterSize(), 8);
  EXPECT_EQ(db_->GetFilterManager(0)->ItemCount(), 0);
}

TEST_F(FilterManagersTest, DeletingFreesPages) {
  ASSERT_EQ(db_->AddFilterManager(u"f", 4), 0);
  // The baseline is taken with the first manager present, so the growth measured below comes from
  // the second one.
  const int pages = db_->FileManager()->GetPageCount();
  ASSERT_EQ(db_->AddFilterManager(u"g", 4), 1);
  db_->BeginEdit();
  for (int32_t i = 0; i < 1200; ++i) ASSERT_EQ(db_->GetFilterManager(1)->Add(&i, 1, false), i);
  EXPECT_TRUE(db_->EndEdit(u"u", u"r"));
  EXPECT_GT(db_->FileManager()->GetPageCount(), pages + 3);
  db_->DeleteFilterManager(1);
  // The directory and ID pages are given back; block pages may stay.
  EXPECT_LE(db_->FileManager()->GetPageCount(), pages + 4);
  db_.Reopen();
  EXPECT_EQ(db_->FilterManagerCount(), 1);
}

TEST_F(FilterManagersTest, LoopedChainLoadsEachDescriptorOnce) {
  ASSERT_EQ(db_->AddFilterManager(u"f", 4), 0);
  ASSERT_EQ(db_->AddFilterManager(u"g", 4), 1);
  db_->BeginEdit();
  CFilterManager* g = db_->GetFilterManager(1);
  // The chain now runs f, g, f without end while the stored count says 5, so neither gives a
  // usable stopping point. Loading must stop at the first repeated descriptor and report 2.
  g->Stru()->next = db_->GetDatabaseStru()->firstFilterManager;
  g->SetStruChanged();
  db_->GetDatabaseStru()->filterManagerCount = 5;
  db_->FileManager()->SetCacheChanged(0);
  EXPECT_TRUE(db_->EndEdit(u"u", u"r"));
  db_.Reopen();
  EXPECT_EQ(db_->FilterManagerCount(), 2);
  EXPECT_EQ(db_->FindFilterManager(u"g"), 1);
}

TEST_F(FilterManagersTest, ClosedDatabaseAnswersEmpty) {
  ASSERT_EQ(db_->AddFilterManager(u"f", 4), 0);
  db_->Close();
  EXPECT_EQ(db_->FilterManagerCount(), 0);
  EXPECT_EQ(db_->GetFilterManager(0), nullptr);
  EXPECT_EQ(db_->FindFilterManager(u"f"), -1);
  EXPECT_EQ(db_->AddFilterManager(u"g", 4), -1);
}

}  // namespace
