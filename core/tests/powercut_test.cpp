// A power cut during an outermost edit: the reopened database shows the
// state before the edit, or, once the edit's commit is durable, after it;
// never a part of it.
#include <gtest/gtest.h>

#include <memory>

#include "core/tests/coretestutil.h"
#include "platform/os/fault_file.h"

using coretest::ReadCell;
using coretest::SetCell;
using qor::CDatabase;

namespace {

struct Crashable {
  os::MemFileSystem mem;
  std::unique_ptr<os::FaultFileSystem> fault;
  std::unique_ptr<os::ScopedFileSystem> swap;
  std::unique_ptr<vorntest::DbFixture> fixture;
  FileAddress a, b;

  CDatabase& db() { return **fixture; }

  explicit Crashable(uint64_t seed) {
    fault = std::make_unique<os::FaultFileSystem>(&mem, seed);
    swap = std::make_unique<os::ScopedFileSystem>(fault.get());
    fault->CreateDirectory(u"/db");
    fixture = std::make_unique<vorntest::DbFixture>(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
    coretest::RegisterCellCommand(db());
    a = coretest::NewCell(db(), 1);
    b = coretest::NewCell(db(), 10);
    SetCell(db(), a, 2);
    SetCell(db(), b, 20);
  }
  ~Crashable() {
    fixture.reset();
    swap.reset();
  }

  // Drops the object of the dead device, brings the device back, reopens.
  void Reopen() {
    fixture->Abandon();
    fault->Revive();
    fixture->Open();
  }
};

}  // namespace

TEST(PowerCut, InTheMiddleOfAnEditReopensAtTheStateBefore) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Crashable c(seed);
    c.db().BeginEdit();
    SetCell(c.db(), c.a, 3);
    for (int i = 0; i < 50; ++i) coretest::NewCell(c.db(), 1000 + i);  // more pages in the cache
    SetCell(c.db(), c.b, 30);
    c.fault->PowerCut();
    c.Reopen();
    EXPECT_EQ(ReadCell(c.db(), c.a), 2);
    EXPECT_EQ(ReadCell(c.db(), c.b), 20);
    EXPECT_EQ(c.db().GetOpenDBErrorCode(), 0);
  }
}

TEST(PowerCut, DuringTheCommitOfAnEditTheEditIsWholeOrAbsent) {
  bool sawOld = false, sawNew = false;
  for (uint64_t step = 1; step < 200; ++step) {
    SCOPED_TRACE(step);
    Crashable c(step);
    c.db().BeginEdit();
    SetCell(c.db(), c.a, 3);
    SetCell(c.db(), c.b, 30);
    c.fault->InjectAt(step, os::FaultKind::PowerLoss);
    c.db().EndEdit(u"撤销 修改记录", u"重复 修改记录");
    bool cut = c.fault->IsDead();
    if (!cut) c.fault->InjectAt(0, os::FaultKind::PowerLoss);
    c.fault->PowerCut();
    c.Reopen();
    int32_t va = ReadCell(c.db(), c.a), vb = ReadCell(c.db(), c.b);
    bool old = va == 2 && vb == 20, now = va == 3 && vb == 30;
    EXPECT_TRUE(old || now) << va << " " << vb;
    sawOld = sawOld || old;
    sawNew = sawNew || now;
    if (!cut) {
      // The edit ended before the cut: its commit is durable.
      EXPECT_TRUE(now);
      break;
    }
  }
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}
