// Power cuts while a B+ tree changes inside atoms: after reopening, the tree
// is exactly the one of the last completed atom (or of the atom being
// committed, when the cut fell after its commit point), and sound.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/tests/bptree_testutil.h"

namespace {

using bptreetest::Entry;
using bptreetest::GroupProp;
using bptreetest::kSanitized;
using bptreetest::Rec;
using bptreetest::StructureCheck;

constexpr const char16_t* kDb = u"crash.vrd";
constexpr const char16_t* kLog = u"crash.vrp";
constexpr int kAtoms = 12;
constexpr int kOpsPerAtom = 150;

// (value, group) -> data; groups make equal values sort apart.
using Model = std::map<std::pair<int64_t, int32_t>, FileAddress>;

std::vector<Entry> Entries(const Model& model, GroupProp& prop) {
  std::vector<Entry> out;
  for (const auto& [k, data] : model) {
    const auto bytes = prop.Make(k.first, k.second);
    out.push_back(Entry{std::string(bytes.begin(), bytes.end()), data});
  }
  return out;
}

bool Same(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].data != b[i].data) return false;
  }
  return true;
}

struct RunResult {
  Model committed;   // state after the last EndAtom that returned true
  Model inFlight;    // state of the atom whose EndAtom failed, if any
  bool hadInFlight = false;
  uint64_t events = 0;
};

// Runs the same change sequence every time; with cutAt > 0 the power fails
// at that file event.
RunResult RunChanges(os::FaultFileSystem& fault, uint64_t cutAt, GroupProp& prop) {
  RunResult r;
  std::mt19937_64 rng(99);
  CFileManager fm(24, 1048576, 8192, 100);  // a small cache: pages leave it mid-atom
  if (!fm.New(kDb, kLog, 256, nullptr, 0)) return r;
  if (!fm.BeginAtom()) return r;
  const int slotPage = fm.NewPage();
  char* page = fm.GetCache(slotPage, 1);
  const FileAddress none{-1, 0};
  std::memcpy(page + 64, &none, 8);
  fm.ReleaseChangedCache(slotPage, 1, false);
  if (!fm.EndAtom()) return r;
  if (cutAt > 0) fault.InjectAt(cutAt, os::FaultKind::PowerLoss);
  const uint64_t start = fault.EventCount();
  CBPTree tree(&fm, FileAddress{slotPage, 64}, &prop);
  int64_t nextRec = 0;
  for (int atom = 0; atom < kAtoms && !fault.IsDead(); ++atom) {
    Model working = r.committed;
    if (!fm.BeginAtom()) break;
    for (int op = 0; op < kOpsPerAtom && !fault.IsDead(); ++op) {
      if (working.empty() || rng() % 100 < 65) {
        const int64_t value = static_cast<int64_t>(rng() % 5000);
        const int32_t group = static_cast<int32_t>(rng() % 3);
        if (working.count({value, group})) continue;
        const auto k = prop.Make(value, group);
        const FileAddress data = Rec(nextRec++);
        if (tree.Insert(k.data(), data)) working[{value, group}] = data;
      } else {
        auto it = working.begin();
        std::advance(it, static_cast<long>(rng() % working.size()));
        const auto k = prop.Make(it->first.first, it->first.second);
        if (tree.Delete(k.data(), it->second)) working.erase(it);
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
  r.events = fault.EventCount() - start;
  fm.CloseFileHandle();
  return r;
}

TEST(BPTreeCrash, PowerCutsLeaveTheLastCompletedAtom) {
  GroupProp prop(200);  // 19 keys per node: splits and merges in every atom
  uint64_t total = 0;
  {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 1);
    os::ScopedFileSystem scope(&fault);
    const RunResult full = RunChanges(fault, 0, prop);
    ASSERT_FALSE(full.hadInFlight);
    ASSERT_GT(full.committed.size(), 100u);
    total = full.events;
  }
  ASSERT_GT(total, 20u);
  // Every file event in the plain build, every fourth under sanitizers.
  const uint64_t stride = kSanitized ? 4 : 1;
  int landedInFlight = 0;
  for (uint64_t cutAt = 1; cutAt <= total; cutAt += stride) {
    const uint64_t c = cutAt;
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 1000 + c);
    RunResult r;
    {
      os::ScopedFileSystem scope(&fault);
      r = RunChanges(fault, cutAt, prop);
    }
    fault.Revive();
    os::ScopedFileSystem scope(&fault);
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog, false, nullptr, 0)) << "cut at event " << cutAt;
    CBPTree tree(&fm, FileAddress{0, 64}, &prop);
    std::vector<Entry> entries;
    ASSERT_TRUE(StructureCheck(tree).Run(&entries)) << "cut at event " << cutAt;
    const bool isCommitted = Same(entries, Entries(r.committed, prop));
    const bool isInFlight = r.hadInFlight && Same(entries, Entries(r.inFlight, prop));
    EXPECT_TRUE(isCommitted || isInFlight)
        << "cut at event " << cutAt << ": " << entries.size() << " entries, committed "
        << r.committed.size();
    landedInFlight += !isCommitted && isInFlight;
    EXPECT_EQ(tree.Count(), static_cast<int>(entries.size()));
    // The reopened tree takes changes again.
    ASSERT_TRUE(fm.BeginAtom());
    const auto k = prop.Make(123456, 0);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(1)));
    ASSERT_TRUE(fm.EndAtom());
    EXPECT_EQ(tree.Search(k.data()), Rec(1));
  }
  // Cuts that fell after an atom's commit point keep that atom.
  ::testing::Test::RecordProperty("cuts_after_commit_point", landedInFlight);
}

}  // namespace
