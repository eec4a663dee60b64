// Power cuts while an R-tree changes inside atoms: after reopening, the tree
// holds exactly the entries of the last completed atom (or of the atom being
// committed, when the cut fell after its commit point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/pagestor/tests/bptree_testutil.h"

namespace {

using bptreetest::kSanitized;
using bptreetest::Rec;

constexpr const char16_t* kDb = u"rcrash.vrd";
constexpr const char16_t* kLog = u"rcrash.vrp";
constexpr int kAtoms = 10;
constexpr int kOpsPerAtom = 400;

struct Entry {
  RTreeBox box;
  FileAddress data;
};
using Model = std::vector<Entry>;

std::vector<FileAddress> Addresses(const Model& m) {
  std::vector<FileAddress> v;
  for (const Entry& e : m) v.push_back(e.data);
  std::sort(v.begin(), v.end());
  return v;
}

struct RunResult {
  Model committed;
  Model inFlight;
  bool hadInFlight = false;
  int blockRoot = -1;
  uint64_t events = 0;
};

RunResult RunChanges(os::FaultFileSystem& fault, uint64_t cutAt) {
  RunResult r;
  std::mt19937_64 rng(4);
  CFileManager fm(24, 1048576, 8192, 100);
  if (!fm.New(kDb, kLog, 256, nullptr, 0) || !fm.BeginAtom()) return r;
  const int slotPage = fm.NewPage();
  char* page = fm.GetCache(slotPage, 1);
  const FileAddress none{-1, 0};
  std::memcpy(page + 64, &none, 8);
  fm.ReleaseChangedCache(slotPage, 1, false);
  r.blockRoot = CBlock::NewBlockRootPage(&fm);
  if (!fm.EndAtom()) return r;
  if (cutAt > 0) fault.InjectAt(cutAt, os::FaultKind::PowerLoss);
  const uint64_t start = fault.EventCount();
  {
    CBlock block(&fm, r.blockRoot);
    CRTree tree(&block, FileAddress{slotPage, 64});
    std::uniform_real_distribution<double> pos(0.0, 1000.0);
    int64_t next = 0;
    for (int atom = 0; atom < kAtoms && !fault.IsDead(); ++atom) {
      Model working = r.committed;
      if (!fm.BeginAtom()) break;
      for (int op = 0; op < kOpsPerAtom && !fault.IsDead(); ++op) {
        if (working.empty() || rng() % 100 < 65) {
          const double x = pos(rng);
          const double y = pos(rng);
          const Entry e{RTreeBox{x, y, 0, x + 5, y + 5, 1}, Rec(next++)};
          if (tree.Insert(e.box, e.data)) working.push_back(e);
        } else {
          const size_t i = rng() % working.size();
          if (tree.Delete(working[i].box, working[i].data)) working.erase(working.begin() + static_cast<long>(i));
        }
      }
      if (fm.EndAtom() && !fault.IsDead()) {
        r.committed = working;
      } else {
        r.inFlight = working;
        r.hadInFlight = true;
        break;
      }
    }
  }
  r.events = fault.EventCount() - start;
  fm.CloseFileHandle();
  return r;
}

TEST(RTreeCrash, PowerCutsLeaveTheLastCompletedAtom) {
  uint64_t total = 0;
  {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 1);
    os::ScopedFileSystem scope(&fault);
    const RunResult full = RunChanges(fault, 0);
    ASSERT_FALSE(full.hadInFlight);
    ASSERT_GT(full.committed.size(), 1000u) << "the tree grows past the cache";
    total = full.events;
  }
  ASSERT_GT(total, 10u);
  const uint64_t stride = kSanitized ? 4 : 1;
  for (uint64_t cutAt = 1; cutAt <= total; cutAt += stride) {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 500 + cutAt);
    RunResult r;
    {
      os::ScopedFileSystem scope(&fault);
      r = RunChanges(fault, cutAt);
    }
    fault.Revive();
    os::ScopedFileSystem scope(&fault);
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog, false, nullptr, 0)) << "cut at event " << cutAt;
    CBlock block(&fm, r.blockRoot);
    CRTree tree(&block, FileAddress{0, 64});
    CFileAddressList list;
    tree.Search(RTreeBox{-10, -10, -10, 2000, 2000, 10}, &list, 0.0);
    std::vector<FileAddress> got(list.GetData(), list.GetData() + list.GetCount());
    std::sort(got.begin(), got.end());
    const bool isCommitted = got == Addresses(r.committed);
    const bool isInFlight = r.hadInFlight && got == Addresses(r.inFlight);
    EXPECT_TRUE(isCommitted || isInFlight) << "cut at event " << cutAt << ": " << got.size()
                                           << " entries, committed " << r.committed.size();
    const Model& kept = isCommitted ? r.committed : r.inFlight;
    for (const Entry& e : kept) ASSERT_TRUE(tree.Exist(e.box, e.data)) << "cut at event " << cutAt;
    // The reopened tree takes changes again.
    ASSERT_TRUE(fm.BeginAtom());
    ASSERT_TRUE(tree.Insert(RTreeBox{1, 1, 1, 2, 2, 2}, Rec(999999)));
    if (!kept.empty()) {
      ASSERT_TRUE(tree.Delete(kept[0].box, kept[0].data));
    }
    ASSERT_TRUE(fm.EndAtom());
  }
}

}  // namespace
