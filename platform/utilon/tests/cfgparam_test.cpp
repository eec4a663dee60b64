/*
 * Tests the numbered settings: the process-wide set, independent local sets, the scoped override
 * and the debug-break decision that reads one of the items. The process-wide items are shared
 * state, so the fixture resets them around each test and the tests can count on unset items
 * reading as 0. One item holds text instead of a number and gets its own test.
 */
#include "platform/utilon/cfgparam.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/utilon/debugbreak.h"

namespace {

class UtilonCfgParam : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps a test independent of values set earlier in the
  // process, not just of its neighbours here.
  void SetUp() override { CCfgParamManager::GetInstance()->Reset(); }
  void TearDown() override { CCfgParamManager::GetInstance()->Reset(); }
};

TEST_F(UtilonCfgParam, EveryNumberedItemRoundTripsProcessWide) {
  for (int item = 0; item < kCfgItemCount; ++item) {
    // The text item takes a number as the address of a text, so 1000 + item would be read as a
    // pointer.
    if (item == CFG_WRITETHROUGH_DBNAMES) continue;
    // Reading each item just before its own set also shows that the sets before it did not spill
    // over.
    EXPECT_EQ(CCfgParamManager::GetCfgValue(item), 0u) << item;
    ASSERT_TRUE(CCfgParamManager::SetCfgValue(item, 1000u + static_cast<uint64_t>(item)));
  }
  // A second pass, after all the sets, catches two items that share storage. It reads through the
  // instance what was set through the static call.
  for (int item = 0; item < kCfgItemCount; ++item) {
    if (item == CFG_WRITETHROUGH_DBNAMES) continue;
    EXPECT_EQ(CCfgParamManager::GetInstance()->GetCfgValue(item), 1000u + static_cast<uint64_t>(item));
  }
}

TEST_F(UtilonCfgParam, ItemsOutsideTheRangeAreRefused) {
  EXPECT_FALSE(CCfgParamManager::SetCfgValue(-1, 5));
  // Valid items run from 0 to kCfgItemCount - 1, so the count itself is the first number refused.
  EXPECT_FALSE(CCfgParamManager::SetCfgValue(kCfgItemCount, 5));
  EXPECT_EQ(CCfgParamManager::GetCfgValue(kCfgItemCount), 0u);
  EXPECT_EQ(CCfgParamManager::GetCfgValue(-1), 0u);
}

TEST_F(UtilonCfgParam, WriteThroughNamesAreText) {
  // By number, an unset text reads as 0 and not as the address of an empty text.
  EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_WRITETHROUGH_DBNAMES), 0u);
  ASSERT_TRUE(CCfgParamManager::SetCfgText(CFG_WRITETHROUGH_DBNAMES, u"a&库"));
  EXPECT_EQ(CCfgParamManager::GetCfgText(CFG_WRITETHROUGH_DBNAMES), u"a&库");
  auto* text = reinterpret_cast<const char16_t*>(CCfgParamManager::GetCfgValue(CFG_WRITETHROUGH_DBNAMES));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"a&库");
  // Set by number: the value is the address of a text, which is copied.
  std::u16string source = u"x&y";
  ASSERT_TRUE(CCfgParamManager::SetCfgValue(CFG_WRITETHROUGH_DBNAMES,
                                            reinterpret_cast<uint64_t>(source.c_str())));
  // Had only the address been kept, the item would now read "z&y".
  source[0] = u'z';
  EXPECT_EQ(CCfgParamManager::GetCfgText(CFG_WRITETHROUGH_DBNAMES), u"x&y");
  // Address 0 removes the text.
  ASSERT_TRUE(CCfgParamManager::SetCfgValue(CFG_WRITETHROUGH_DBNAMES, 0));
  EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_WRITETHROUGH_DBNAMES), 0u);
  EXPECT_FALSE(CCfgParamManager::SetCfgText(CFG_DEBUG_BREAK, u"1"));
}

TEST_F(UtilonCfgParam, LocalSetIsIndependentOfTheProcessItems) {
  CLocalCfgParamManager local;
  ASSERT_TRUE(local.SetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL, 3));
  ASSERT_TRUE(local.SetCfgText(CFG_WRITETHROUGH_DBNAMES, u"db1"));
  EXPECT_EQ(local.GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 3u);
  EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 0u);
  EXPECT_EQ(CCfgParamManager::GetCfgText(CFG_WRITETHROUGH_DBNAMES), u"");
  // The other direction: a process-wide change must not show through in a local set that never set
  // the item.
  CCfgParamManager::SetCfgValue(CFG_STRICT_TABLE_ID, 1);
  EXPECT_EQ(local.GetCfgValue(CFG_STRICT_TABLE_ID), 0u);
  CLocalCfgParamManager other;
  EXPECT_EQ(other.GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 0u);
  CLocalCfgParamManager copy(local);
  EXPECT_EQ(copy.GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 3u);
  EXPECT_EQ(copy.GetCfgText(CFG_WRITETHROUGH_DBNAMES), u"db1");
  // Changing the original after the copy shows that the two share no storage.
  local.SetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL, 1);
  EXPECT_EQ(copy.GetCfgValue(CFG_CMDLOG_COMPRESS_LEVEL), 3u);
}

TEST_F(UtilonCfgParam, ScopedValueRestores) {
  // 7 is used because a restore that merely cleared the item to 0 would then fail.
  CCfgParamManager::SetCfgValue(CFG_CHECK_ON_ADD_RECORD, 7);
  {
    CScopedCfgValue scoped(CFG_CHECK_ON_ADD_RECORD, 1);
    EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_CHECK_ON_ADD_RECORD), 1u);
  }
  EXPECT_EQ(CCfgParamManager::GetCfgValue(CFG_CHECK_ON_ADD_RECORD), 7u);
}

TEST_F(UtilonCfgParam, SetFromOneThreadIsSeenByOthers) {
  CCfgParamManager::SetCfgValue(CFG_CHECK_VARLEN_PAGES, 42);
  // Each thread writes only its own element and the vector is not resized meanwhile, so no lock is
  // needed. The 0 start value makes a missed read visible.
  std::vector<uint64_t> seen(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = CCfgParamManager::GetCfgValue(CFG_CHECK_VARLEN_PAGES); });
  }
  // Joining first makes the threads' writes visible to the checks below.
  for (auto& t : threads) t.join();
  for (uint64_t v : seen) EXPECT_EQ(v, 42u);
}

TEST_F(UtilonCfgParam, DebugBreakDecisionFollowsItemFour) {
  struct Case {
    uint64_t item4;
    bool tempFileError;
    bool wanted;
  };
  // In these cases 0 never asks for a break and a nonzero value does, except that the bit of value
  // 2 suppresses it for temp-file errors: 3 with such an error gives false, while 5, which lacks
  // that bit, gives true.
  const Case cases[] = {
      {0, false, false}, {0, true, false}, {1, false, true}, {1, true, true},
      {2, false, true},  {2, true, false}, {3, true, false}, {5, true, true},
  };
  for (const Case& c : cases) {
    CCfgParamManager::SetCfgValue(CFG_DEBUG_BREAK, c.item4);
    EXPECT_EQ(DebugBreakWanted(c.tempFileError), c.wanted) << c.item4 << " " << c.tempFileError;
  }
  // The last case left the item at 5, for which a break is wanted, so it must be cleared before
  // the real calls.
  CCfgParamManager::SetCfgValue(CFG_DEBUG_BREAK, 0);
  BreakIfConfigured();  // must not trap with item 4 clear
  BreakIfConfigured(true);
}

}  // namespace
