// The power-cut walk of the tree crash tests: a run of atoms that change a
// tree is repeated with the power failing at each file event in turn; after
// each cut the file is opened again and must hold exactly the tree of the
// last completed atom, or of the atom being committed when the cut fell
// after its commit point.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/os/fault_file.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/tests/bptree_testutil.h"

namespace powercut {

// What a run left: the model after the last EndAtom that returned true, and
// the one of the atom whose EndAtom failed, if any.
template <typename Model>
struct RunResult {
  Model committed;
  Model inFlight;
  bool hadInFlight = false;
  uint64_t events = 0;  // file events after the file was made
};

struct WalkOptions {
  const char16_t* path;
  const char16_t* protection;
  int atoms;
  int opsPerAtom;
  uint64_t cutSeedBase;  // the device of the cut at event n is seeded cutSeedBase + n
  size_t minEntries;     // the uncut run must leave more entries than this
  uint64_t minEvents;    // ... and more file events
};

// A tree under test. The same calls happen in the same order on every run,
// so every run makes the same file events until its cut.
template <typename Model>
class TreeUnderCut {
 public:
  virtual ~TreeUnderCut() = default;
  // Inside the atom that makes the file, after the slot page.
  virtual bool Prepare(CFileManager& /*fm*/) { return true; }
  // Makes the tree over the root slot and resets the random changes.
  virtual void Open(CFileManager& fm, const FileAddress& rootSlot) = 0;
  // One random change inside the open atom; a change the tree refuses
  // leaves `working` alone.
  virtual void Change(Model& working) = 0;
  virtual void Close() = 0;
  virtual size_t Size(const Model& m) const = 0;
  // Checks the reopened file; tells whether it holds the in-flight atom
  // (and not the committed one). A fatal failure ends the walk.
  virtual void CheckReopened(CFileManager& fm, const RunResult<Model>& r, uint64_t cutAt,
                             bool* keptInFlight) = 0;
};

// The root slot lives at offset 64 of the first page the file makes.
inline constexpr int kRootSlotOffset = 64;

// One run on a new file; with cutAt > 0 the power fails at that file event
// after the file is made. A small cache makes pages leave it mid-atom.
template <typename Model>
RunResult<Model> Run(TreeUnderCut<Model>& tree, const WalkOptions& o, os::FaultFileSystem& fault,
                     uint64_t cutAt) {
  RunResult<Model> r;
  CFileManager fm(24, 1048576, 8192, 100);
  if (!fm.New(o.path, o.protection, 256, nullptr, 0) || !fm.BeginAtom()) return r;
  const int slotPage = fm.NewPage();
  char* page = fm.GetCache(slotPage, 1);
  const FileAddress none{-1, 0};
  std::memcpy(page + kRootSlotOffset, &none, 8);
  fm.ReleaseChangedCache(slotPage, 1, false);
  if (!tree.Prepare(fm) || !fm.EndAtom()) return r;
  if (cutAt > 0) fault.InjectAt(cutAt, os::FaultKind::PowerLoss);
  const uint64_t start = fault.EventCount();
  tree.Open(fm, FileAddress{slotPage, kRootSlotOffset});
  for (int atom = 0; atom < o.atoms && !fault.IsDead(); ++atom) {
    Model working = r.committed;
    if (!fm.BeginAtom()) break;
    for (int op = 0; op < o.opsPerAtom && !fault.IsDead(); ++op) tree.Change(working);
    if (fm.EndAtom() && !fault.IsDead()) {
      r.committed = working;
    } else {
      r.inFlight = working;
      r.hadInFlight = true;
      break;
    }
  }
  tree.Close();
  r.events = fault.EventCount() - start;
  fm.CloseFileHandle();
  return r;
}

// Counts the events of an uncut run, then cuts at every one of them (every
// fourth under sanitizers); returns how many cuts kept the in-flight atom.
template <typename Model>
int Walk(TreeUnderCut<Model>& tree, const WalkOptions& o) {
  uint64_t total = 0;
  {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, 1);
    os::ScopedFileSystem scope(&fault);
    const RunResult<Model> full = Run(tree, o, fault, 0);
    EXPECT_FALSE(full.hadInFlight);
    EXPECT_GT(tree.Size(full.committed), o.minEntries) << "the tree grows past the cache";
    total = full.events;
  }
  EXPECT_GT(total, o.minEvents);
  if (::testing::Test::HasFailure()) return 0;
  const uint64_t stride = bptreetest::kSanitized ? 4 : 1;
  int landedInFlight = 0;
  for (uint64_t cutAt = 1; cutAt <= total; cutAt += stride) {
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem, o.cutSeedBase + cutAt);
    RunResult<Model> r;
    {
      os::ScopedFileSystem scope(&fault);
      r = Run(tree, o, fault, cutAt);
    }
    fault.Revive();
    os::ScopedFileSystem scope(&fault);
    CFileManager fm(64, 1048576, 8192, 100);
    const bool opened = fm.Open(o.path, o.protection, false, nullptr, 0);
    EXPECT_TRUE(opened) << "cut at event " << cutAt;
    if (!opened) return landedInFlight;
    bool keptInFlight = false;
    tree.CheckReopened(fm, r, cutAt, &keptInFlight);
    if (::testing::Test::HasFatalFailure()) return landedInFlight;
    landedInFlight += keptInFlight ? 1 : 0;
  }
  return landedInFlight;
}

}  // namespace powercut
