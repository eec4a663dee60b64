// The atom bracket: both atoms end on every exit, the temporary file's
// first, and End() reports a failed commit of either file.
#include "platform/pagestor/atomscope.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"

namespace {

class AtomScopeTest : public ::testing::Test {
 protected:
  AtomScopeTest() : fault_(&mem_, 3), swap_(&fault_), main_(&cache_), temp_(&cache_) {
    EXPECT_TRUE(main_.New(u"main.vrd", u"main.vrp"));
    EXPECT_TRUE(temp_.New(u"temp.vrd", u"temp.vrp"));
  }
  // Writes one new page of each file inside the scope.
  void Touch() {
    // Both files get a changed page, so each one's commit has something to write. A failed ASSERT
    // returns from this helper only, not from the test that called it.
    for (CFileManager* fm : {&main_, &temp_}) {
      int page = fm->NewPage();
      ASSERT_GE(page, 0);
      fm->ReleaseChangedCache(page);
    }
  }

  // Member order matters: swap_ puts the fault file system in place before the files are created,
  // and destruction in reverse order takes the files and the cache down while it still stands.
  os::MemFileSystem mem_;
  os::FaultFileSystem fault_;
  os::ScopedFileSystem swap_;
  CCacheManager cache_{64};
  CFileManager main_;
  CFileManager temp_;
};

TEST_F(AtomScopeTest, AnExceptionLeavesNoAtomOpen) {
  try {
    AtomScope atoms(&main_, &temp_);
    ASSERT_TRUE(atoms.Began());
    Touch();
    // Both files are at depth two when the exception is thrown, so unwinding has to end the nested
    // scope and then the outer one.
    AtomScope nested(&main_, &temp_);
    throw std::runtime_error("change failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(main_.GetAtomDepth(), 0);
  EXPECT_EQ(temp_.GetAtomDepth(), 0);
  EXPECT_TRUE(main_.IsTransactionComplete());
  EXPECT_TRUE(temp_.IsTransactionComplete());
}

TEST_F(AtomScopeTest, EndReportsTheCommitOfEitherFile) {
  // The temporary file's commit is the first write: it ends first.
  for (int file = 0; file < 2; ++file) {
    SCOPED_TRACE(file);
    AtomScope atoms(&main_, &temp_);
    Touch();
    const uint64_t before = fault_.EventCount();
    {
      AtomScope probe(&temp_);
      Touch();
      ASSERT_TRUE(probe.End()) << "nested: only counts";
    }
    EXPECT_EQ(fault_.EventCount(), before);
    // Event 1 falls in the temporary file's commit and event 4 in the main file's. A commit that
    // made a different number of file events would move that 4.
    fault_.InjectAt(file == 0 ? 1 : 4, os::FaultKind::IOError);
    EXPECT_FALSE(atoms.End());
    EXPECT_EQ(atoms.LastError(), PAGESTOR_ERR_IO);
    EXPECT_FALSE(atoms.End()) << "a second End answers the first result";
    EXPECT_EQ(main_.GetAtomDepth(), 0);
    EXPECT_EQ(temp_.GetAtomDepth(), 0);
    EXPECT_FALSE((file == 0 ? temp_ : main_).IsTransactionComplete());
    fault_.InjectAt(0, os::FaultKind::IOError);
    // No page is touched here, so what this scope commits is left from the failed End.
    AtomScope again(&main_, &temp_);
    EXPECT_TRUE(again.End()) << "the next commit writes what waited";
    EXPECT_TRUE(main_.IsTransactionComplete());
    EXPECT_TRUE(temp_.IsTransactionComplete());
  }
}

TEST_F(AtomScopeTest, ARefusingFileRefusesTheScope) {
  temp_.Refuse();
  AtomScope atoms(&main_, &temp_);
  EXPECT_FALSE(atoms.Began());
  EXPECT_FALSE(atoms.End());
  EXPECT_EQ(main_.GetAtomDepth(), 0);
  AtomScope single(&main_, &main_);
  EXPECT_TRUE(single.Began());
  EXPECT_EQ(main_.GetAtomDepth(), 1) << "the same file twice opens one atom";
}

}  // namespace
