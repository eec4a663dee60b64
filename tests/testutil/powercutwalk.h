// The power-cut walk of the database tests: the power is lost at each write
// and sync event of one edit in turn, and what the reopened files hold is
// checked against the model of the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/os/file.h"

namespace vorntest {

// A folder's files by name.
using FileImages = std::map<std::u16string, std::string>;

inline void SaveFiles(os::MemFileSystem& mem, const std::u16string& folder, FileImages* images) {
  std::vector<os::DirEntry> entries;
  mem.List(folder, u"*", &entries);
  for (const os::DirEntry& e : entries) ASSERT_TRUE(mem.GetContents(folder + u"/" + e.name, &(*images)[e.name]));
}

// For n = 1, 2, ...: a fresh Disk (members mem, fault and db, and Open())
// gets `images` back into `folder` and opens; the power is lost at the n-th
// event of edit(disk), which answers whether the edit reported success; the
// disk is opened again and check(disk, answered, n) looks at what survived.
// The walk ends at the first n the edit does not reach, where the edit must
// have succeeded and finished(disk) sees it whole. *cuts counts the cuts.
template <class Disk, class Edit, class Check, class Finished>
void WalkPowerCuts(const std::u16string& folder, const FileImages& images, Edit edit, Check check,
                   Finished finished, int* cuts) {
  *cuts = 0;
  for (uint64_t n = 1;; ++n) {
    Disk d;
    for (const auto& [name, bytes] : images) d.mem.SetContents(folder + u"/" + name, bytes);
    ASSERT_TRUE(d.Open());
    const uint64_t start = d.fault.EventCount();
    d.fault.InjectAt(n, os::FaultKind::PowerLoss);
    const bool answered = edit(d);
    if (d.fault.EventCount() - start < n) {
      ASSERT_TRUE(answered);
      finished(d);
      return;
    }
    ++*cuts;
    d.db->CloseFileHandle();
    d.db.reset();
    d.fault.Revive();
    ASSERT_TRUE(d.Open()) << "event " << n;
    check(d, answered, n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// What a reopened model of an edit from "old" to "new" may hold: the new
// state once the edit answered, else one of the two, never a mix.
inline void ExpectOldOrNew(const std::string& state, bool answered, uint64_t n) {
  if (answered) {
    ASSERT_EQ(state, "new") << "event " << n << ": an answered edit was lost";
  } else {
    ASSERT_TRUE(state == "old" || state == "new") << "event " << n << ": " << state;
  }
}

}  // namespace vorntest
