/*
 * Tests a file system wrapper that caches writes until a sync and can lose them in a simulated
 * power cut, fail a chosen call or run out of space. Most tests put it over an in-memory base and
 * compare two views: what a handle of the wrapper reads, and what has reached the base. After a
 * cut the wrapper is dead until it is revived, and files must then be opened anew. The last test
 * runs random work against a model of the durable and the visible bytes.
 */
#include "platform/os/fault_file.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/testutil/tempdir.h"

namespace {

using os::FaultKind;
using os::OpenMode;
using os::OpenOptions;
using os::Status;

// The unit in which a cut may tear the newest write; the checks below expect tears to end on
// multiples of it.
constexpr size_t kSector = 512;

// The bytes repeat every 23 positions. 512 is no multiple of 23, so data moved by one sector does
// not look the same.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Applies a write to a model of a file's bytes.
void ModelWrite(std::string& file, uint64_t offset, const std::string& data) {
  // A write past the end first fills the gap with zeros, as a file does.
  if (file.size() < offset + data.size()) file.resize(offset + data.size(), '\0');
  file.replace(offset, data.size(), data);
}

// Gives each test a fresh base and a wrapper around it. mem is declared before fault because fault
// holds its address and must be destroyed first.
class FaultFs : public ::testing::Test {
 protected:
  os::MemFileSystem mem;
  os::FaultFileSystem fault{&mem, 7};

  std::unique_ptr<os::File> Open(std::u16string_view path, OpenMode mode = OpenMode::OpenAlways,
                                 OpenOptions options = {}) {
    std::unique_ptr<os::File> f;
    EXPECT_EQ(fault.Open(path, mode, options, &f), Status::Ok);
    return f;
  }
  // Asks the base directly, past the wrapper, so cached bytes do not show.
  std::string Durable(std::u16string_view path) {
    std::string out;
    mem.GetContents(path, &out);
    return out;
  }
  // Reads the whole file through a handle, cached writes included.
  std::string Visible(os::File* f) {
    uint64_t size = 0;
    EXPECT_EQ(f->Size(&size), Status::Ok);
    std::string out(size, '\0');
    EXPECT_EQ(f->ReadExact(0, out.data(), out.size()), Status::Ok);
    return out;
  }
  // Revives first, since a dead wrapper refuses to open, and then uses a new handle because old
  // ones stay dead.
  std::string VisibleAfterRevive(std::u16string_view path) {
    fault.Revive();
    std::unique_ptr<os::File> f = Open(path, OpenMode::ReadOnly);
    return f ? Visible(f.get()) : "<none>";
  }
};

TEST_F(FaultFs, PowerCutDropsUnsyncedKeepsSynced) {
  // Without this the cut might keep a part of the newest write, and the exact comparisons below
  // would depend on the seed.
  fault.SetTearLastWrite(false);
  auto f = Open(u"/db");
  ASSERT_EQ(f->Write(0, "synced--", 8), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  ASSERT_EQ(f->Write(0, "LOST", 4), Status::Ok);
  ASSERT_EQ(f->Write(8, "tail", 4), Status::Ok);
  // "LOST" covers the first four bytes of "synced--", and "tail" extends the file from byte 8.
  EXPECT_EQ(Visible(f.get()), "LOSTed--tail");  // read-your-writes
  EXPECT_EQ(Durable(u"/db"), "synced--");       // nothing reached the base yet

  auto other = Open(u"/other");
  ASSERT_EQ(other->Write(0, "gone", 4), Status::Ok);
  fault.PowerCut();
  EXPECT_TRUE(fault.IsDead());
  EXPECT_EQ(VisibleAfterRevive(u"/db"), "synced--");
  EXPECT_EQ(VisibleAfterRevive(u"/other"), "");  // created durably, contents lost
}

// Closing a handle is not a sync: the cache belongs to the file, so the next handle and FileSize
// see it while the base still holds nothing.
TEST_F(FaultFs, UnsyncedWritesSurviveCloseAndReopenWhilePowered) {
  {
    auto f = Open(u"/a");
    ASSERT_EQ(f->Write(0, "cached", 6), Status::Ok);
  }
  uint64_t size = 0;
  ASSERT_EQ(fault.FileSize(u"/a", &size), Status::Ok);
  EXPECT_EQ(size, 6u);
  auto g = Open(u"/a", OpenMode::ReadWrite);
  EXPECT_EQ(Visible(g.get()), "cached");
  EXPECT_EQ(Durable(u"/a"), "");
  EXPECT_TRUE(fault.HasUnsynced(u"/a"));
  // A path that was never opened has nothing waiting.
  EXPECT_FALSE(fault.HasUnsynced(u"/never"));
  ASSERT_EQ(g->Sync(), Status::Ok);
  EXPECT_EQ(Durable(u"/a"), "cached");
  EXPECT_FALSE(fault.HasUnsynced(u"/a"));
}

TEST_F(FaultFs, SyncFlushesTheFileForEveryHandle) {
  auto writer = Open(u"/r");
  ASSERT_EQ(writer->Write(0, "abc", 3), Status::Ok);
  auto reader = Open(u"/r", OpenMode::ReadOnly);
  EXPECT_EQ(Visible(reader.get()), "abc");
  // The handle may not write, and yet its Sync must flush what another handle wrote.
  EXPECT_EQ(reader->Write(0, "x", 1), Status::Access);
  ASSERT_EQ(reader->Sync(), Status::Ok);  // flushes the file, as fsync on any handle does
  EXPECT_EQ(Durable(u"/r"), "abc");
}

TEST_F(FaultFs, TruncateIsCachedUntilSync) {
  fault.SetTearLastWrite(false);
  auto f = Open(u"/t");
  std::string base = Pattern(1000, 'a');
  ASSERT_EQ(f->Write(0, base.data(), base.size()), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  ASSERT_EQ(f->Truncate(10), Status::Ok);
  ASSERT_EQ(f->Write(20, "zz", 2), Status::Ok);  // re-grow: the gap reads as zeros
  // Ten old bytes, ten zeros for the gap and "zz" make 22 bytes. The old bytes 10 to 19 must not
  // come back, although the base still holds them.
  std::string expect = base.substr(0, 10) + std::string(10, '\0') + "zz";
  EXPECT_EQ(Visible(f.get()), expect);
  EXPECT_EQ(Durable(u"/t"), base);
  fault.PowerCut();
  // The cut undoes the truncation along with the write, so all 1000 bytes return.
  EXPECT_EQ(VisibleAfterRevive(u"/t"), base);

  // The second half checks a truncation without any write: it alone must count as unsynced and
  // reach the base with the sync.
  auto g = Open(u"/t", OpenMode::ReadWrite);
  ASSERT_EQ(g->Truncate(10), Status::Ok);
  EXPECT_TRUE(fault.HasUnsynced(u"/t"));
  ASSERT_EQ(g->Sync(), Status::Ok);
  EXPECT_FALSE(fault.HasUnsynced(u"/t"));
  EXPECT_EQ(Durable(u"/t"), base.substr(0, 10));
}

// Repeats one scenario with 40 seeds. Of the three unsynced writes only the newest may survive in
// part, and only as a prefix that ends at a sector boundary or with the write itself.
TEST_F(FaultFs, NewestWriteTornAtSectorBoundary) {
  std::set<size_t> seen;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    os::MemFileSystem base;
    os::FaultFileSystem fs(&base, seed);
    std::unique_ptr<os::File> f, older;
    ASSERT_EQ(fs.Open(u"/older", OpenMode::CreateAlways, {}, &older), Status::Ok);
    ASSERT_EQ(older->Write(0, "never", 5), Status::Ok);
    ASSERT_EQ(fs.Open(u"/f", OpenMode::CreateAlways, {}, &f), Status::Ok);
    // Upper case here and lower case in the newest write: no byte is equal in both, so counting
    // equal bytes below gives exactly the part that was kept.
    std::string durable = Pattern(3000, 'A');
    ASSERT_EQ(f->Write(0, durable.data(), durable.size()), Status::Ok);
    ASSERT_EQ(f->Sync(), Status::Ok);
    ASSERT_EQ(f->Write(0, "early", 5), Status::Ok);  // not the newest: dropped whole
    // Unaligned: from byte 100 over sectors 0..4 to byte 2148.
    std::string newest = Pattern(2048, 'a');
    ASSERT_EQ(f->Write(100, newest.data(), newest.size()), Status::Ok);
    fs.PowerCut();

    std::string got;
    ASSERT_TRUE(base.GetContents(u"/f", &got));
    ASSERT_EQ(got.size(), durable.size());
    size_t kept = 0;
    while (kept < newest.size() && got[100 + kept] == newest[kept]) ++kept;
    size_t end = 100 + kept;
    // The write begins at byte 100, so it is the end of the kept part that must be aligned, not
    // its length. 412 kept bytes end at 512 and 924 at 1024; 0 and 2048 stand for nothing and
    // everything.
    EXPECT_TRUE(kept == 0 || kept == newest.size() || end % kSector == 0) << "seed " << seed << " kept " << kept;
    std::string expect = durable;
    ModelWrite(expect, 100, newest.substr(0, kept));
    EXPECT_EQ(got, expect) << "seed " << seed;  // nothing else changed, "early" lost
    std::string olderBytes;
    ASSERT_TRUE(base.GetContents(u"/older", &olderBytes));
    EXPECT_EQ(olderBytes, "");
    seen.insert(kept);
  }
  // Six lengths are possible: 0, 412, 924, 1436, 1948 and 2048.
  EXPECT_GE(seen.size(), 3u);  // the seed really varies the tear
}

TEST_F(FaultFs, OldHandlesFailAfterCutNewOnesSeeDurableState) {
  auto f = Open(u"/h");
  ASSERT_EQ(f->Write(0, "ok", 2), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  fault.PowerCut();
  char buf[4];
  size_t got = 0;
  uint64_t size = 0;
  // While the power is off each operation on the open handle has to report IO, not just those that
  // would change the file.
  EXPECT_EQ(f->Read(0, buf, 2, &got), Status::IO);
  EXPECT_EQ(f->Write(0, "x", 1), Status::IO);
  EXPECT_EQ(f->Sync(), Status::IO);
  EXPECT_EQ(f->Size(&size), Status::IO);
  EXPECT_EQ(f->Truncate(0), Status::IO);
  std::unique_ptr<os::File> g;
  EXPECT_EQ(fault.Open(u"/h", OpenMode::ReadWrite, {}, &g), Status::IO);  // still dead
  EXPECT_EQ(fault.Delete(u"/h"), Status::IO);
  // Exists has no Status to return, so a dead file system answers false even for a file with
  // durable contents.
  EXPECT_FALSE(fault.Exists(u"/h"));

  fault.Revive();
  EXPECT_FALSE(fault.IsDead());
  EXPECT_EQ(f->Read(0, buf, 2, &got), Status::IO);  // old handles stay dead
  EXPECT_EQ(f->Write(0, "x", 1), Status::IO);
  ASSERT_EQ(fault.Open(u"/h", OpenMode::ReadWrite, {}, &g), Status::Ok);
  EXPECT_EQ(Visible(g.get()), "ok");
  // Close reports the loss as well, so a caller that checks only there still learns of it.
  EXPECT_EQ(f->Close(), Status::IO);
}

// Runs over the real file system because the lock there is held by an open descriptor. f is still
// alive at the second exclusive open, so that open succeeds only if the cut itself let go of the
// base file.
TEST_F(FaultFs, CutReleasesExclusiveLocksOfThePosixBase) {
  vorntest::TempDir dir;
  os::FaultFileSystem fs(os::PosixFileSystem(), 3);
  OpenOptions excl;
  excl.exclusive = true;
  std::unique_ptr<os::File> f, g;
  ASSERT_EQ(fs.Open(dir.wfile("db"), OpenMode::CreateNew, excl, &f), Status::Ok);
  ASSERT_EQ(f->Write(0, "abc", 3), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  // The lock conflicts even within one process, as each open has its own.
  EXPECT_EQ(fs.Open(dir.wfile("db"), OpenMode::ReadWrite, excl, &g), Status::Access);
  fs.PowerCut();
  fs.Revive();
  ASSERT_EQ(fs.Open(dir.wfile("db"), OpenMode::ReadWrite, excl, &g), Status::Ok);
  EXPECT_EQ(Visible(g.get()), "abc");
}

// A fault at event n hits exactly the n-th Write/Sync from the injection.
struct InjectCase {
  const char* name;
  FaultKind kind;
  Status expected;
  // Whether the first half of the failed write can be read afterwards.
  bool halfStored;
};

class InjectAtEvent : public FaultFs, public ::testing::WithParamInterface<InjectCase> {};

// Checks that the count runs over all files and over writes and syncs alike, that a fault hits one
// call only, and that the file next to it is unharmed.
TEST_P(InjectAtEvent, FiresExactlyOnceAtTheNumberedWrite) {
  const InjectCase& c = GetParam();
  auto a = Open(u"/a");
  auto b = Open(u"/b");
  std::string modelA, modelB;
  ASSERT_EQ(a->Write(0, "1111", 4), Status::Ok);
  ModelWrite(modelA, 0, "1111");
  ASSERT_EQ(b->Sync(), Status::Ok);
  // One write and one sync so far: both kinds count.
  EXPECT_EQ(fault.EventCount(), 2u);

  fault.InjectAt(3, c.kind);  // events 3, 4 pass; event 5 fails
  ASSERT_EQ(b->Write(0, "bb", 2), Status::Ok);
  ModelWrite(modelB, 0, "bb");
  ASSERT_EQ(a->Sync(), Status::Ok);
  std::string data = "ABCDEFGH";
  EXPECT_EQ(a->Write(2, data.data(), data.size()), c.expected);
  // The failed call is counted too.
  EXPECT_EQ(fault.EventCount(), 5u);
  // Half of the eight bytes: "ABCD" goes in at offset 2, so the model becomes "11ABCD".
  if (c.halfStored) ModelWrite(modelA, 2, data.substr(0, 4));
  EXPECT_EQ(Visible(a.get()), modelA);
  EXPECT_EQ(Visible(b.get()), modelB);

  ASSERT_EQ(a->Write(20, "z", 1), Status::Ok);  // one-shot
  ModelWrite(modelA, 20, "z");
  ASSERT_EQ(a->Sync(), Status::Ok);
  EXPECT_EQ(Durable(u"/a"), modelA);
}

// Only the short write leaves bytes behind; it reports IO like a plain device error, so the status
// alone does not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InjectAtEvent,
    ::testing::Values(InjectCase{"io", FaultKind::IOError, Status::IO, false},
                      InjectCase{"disk_full", FaultKind::DiskFull, Status::NoSpace, false},
                      InjectCase{"short_write", FaultKind::ShortWrite, Status::IO, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed sync must not drop the cache or count it as stored. After two failures with different
// faults the third sync still writes the data.
TEST_F(FaultFs, SyncFaultLeavesDataUnsynced) {
  fault.SetTearLastWrite(false);
  auto f = Open(u"/s");
  ASSERT_EQ(f->Write(0, "data", 4), Status::Ok);
  // Counted from now: 1 means the very next write or sync.
  fault.InjectAt(1, FaultKind::IOError);
  EXPECT_EQ(f->Sync(), Status::IO);
  EXPECT_EQ(Durable(u"/s"), "");
  fault.InjectAt(1, FaultKind::DiskFull);
  EXPECT_EQ(f->Sync(), Status::NoSpace);
  EXPECT_EQ(Durable(u"/s"), "");
  ASSERT_EQ(f->Sync(), Status::Ok);
  EXPECT_EQ(Durable(u"/s"), "data");
}

// The cut comes before the numbered call takes effect, so a sync that triggers it saves nothing.
TEST_F(FaultFs, PowerLossAtEventCutsBeforeTheCall) {
  auto f = Open(u"/p");
  ASSERT_EQ(f->Write(0, "keep", 4), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  fault.SetTearLastWrite(false);
  ASSERT_EQ(f->Write(4, "lost", 4), Status::Ok);
  fault.InjectAt(1, FaultKind::PowerLoss);
  EXPECT_EQ(f->Sync(), Status::IO);  // the sync never happened
  EXPECT_TRUE(fault.IsDead());
  EXPECT_EQ(VisibleAfterRevive(u"/p"), "keep");

  // At a write: the write itself is never stored, not even torn.
  fault.SetTearLastWrite(true);
  auto g = Open(u"/p", OpenMode::ReadWrite);
  fault.InjectAt(1, FaultKind::PowerLoss);
  // Eight sectors long, so a torn prefix would be easy to see if the write had entered the cache.
  std::string big = Pattern(4096, 'q');
  EXPECT_EQ(g->Write(0, big.data(), big.size()), Status::IO);
  EXPECT_EQ(VisibleAfterRevive(u"/p"), "keep");
}

// The limit covers the sum of the file sizes as handles see them, cached data included; nothing is
// synced here.
TEST_F(FaultFs, DiskLimitCountsAllFiles) {
  fault.SetDiskLimit(1000);
  auto a = Open(u"/a");
  auto b = Open(u"/b");
  std::string six = Pattern(600, 'a'), four = Pattern(400, 'b');
  ASSERT_EQ(a->Write(0, six.data(), six.size()), Status::Ok);
  ASSERT_EQ(b->Write(0, four.data(), four.size()), Status::Ok);
  // 600 + 400 fills the limit, so one more byte fails.
  EXPECT_EQ(b->Write(400, "x", 1), Status::NoSpace);
  EXPECT_EQ(Visible(b.get()), four);  // unchanged
  ASSERT_EQ(a->Write(0, four.data(), four.size()), Status::Ok);  // overwrite in place fits
  // Growing by truncation counts like writing: 601 + 400 is over the limit.
  EXPECT_EQ(a->Truncate(601), Status::NoSpace);
  ASSERT_EQ(a->Truncate(100), Status::Ok);
  // The cut to 100 freed 500 bytes; b grows to 900 and the sum is 1000 again.
  ASSERT_EQ(b->Write(400, six.data(), 500), Status::Ok);
  EXPECT_EQ(b->Write(900, "x", 1), Status::NoSpace);
  // A copy would need another 900 bytes.
  EXPECT_EQ(fault.Copy(u"/b", u"/c", false), Status::NoSpace);
  // Zero lifts the limit.
  fault.SetDiskLimit(0);
  EXPECT_EQ(b->Write(900, "x", 1), Status::Ok);
}

TEST_F(FaultFs, WriteThroughIsDurableAtOnce) {
  OpenOptions through;
  through.writeThrough = true;
  auto f = Open(u"/w", OpenMode::CreateAlways, through);
  ASSERT_EQ(f->Write(0, "now", 3), Status::Ok);
  EXPECT_EQ(Durable(u"/w"), "now");
  // The write is one event; making it durable adds no sync event of its own.
  EXPECT_EQ(fault.EventCount(), 1u);
  fault.PowerCut();
  EXPECT_EQ(VisibleAfterRevive(u"/w"), "now");
}

// Renames, copies and new directories survive the cut without a sync, but a rename does not make
// cached contents durable.
TEST_F(FaultFs, NamespaceChangesAreDurableAndCarryTheCache) {
  fault.SetTearLastWrite(false);
  auto f = Open(u"/old");
  ASSERT_EQ(f->Write(0, "synced", 6), Status::Ok);
  ASSERT_EQ(f->Sync(), Status::Ok);
  ASSERT_EQ(f->Write(0, "CACHED", 6), Status::Ok);
  // Closed before the rename, so the cached bytes have to follow the file to its new name without
  // an open handle.
  f.reset();
  ASSERT_EQ(fault.Rename(u"/old", u"/new"), Status::Ok);
  auto g = Open(u"/new", OpenMode::ReadWrite);
  EXPECT_EQ(Visible(g.get()), "CACHED");
  ASSERT_EQ(fault.Copy(u"/new", u"/copy", true), Status::Ok);
  std::vector<os::DirEntry> entries;
  ASSERT_EQ(fault.List(u"/", u"*", &entries), Status::Ok);
  // The renamed file and its copy; the old name must be gone.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(fault.CreateDirectory(u"/dir"), Status::Ok);
  fault.PowerCut();
  fault.Revive();
  EXPECT_FALSE(fault.Exists(u"/old"));
  EXPECT_TRUE(fault.IsDirectory(u"/dir"));
  // The same bytes with two fates: the cached overwrite of the renamed file is lost, while the
  // copy took the visible bytes and stored them.
  EXPECT_EQ(VisibleAfterRevive(u"/new"), "synced");
  EXPECT_EQ(VisibleAfterRevive(u"/copy"), "CACHED");  // the copy was made durable

  ASSERT_EQ(fault.Delete(u"/copy"), Status::Ok);
  EXPECT_FALSE(mem.Exists(u"/copy"));
}

// Random writes, truncations and syncs against a model of what is durable;
// after the cut the base holds the model's durable bytes, plus at most a
// sector prefix of the newest write.
TEST_F(FaultFs, RandomWorkloadMatchesModelAfterCut) {
  for (uint64_t round = 0; round < 60; ++round) {
    os::MemFileSystem base;
    os::FaultFileSystem fs(&base, round + 11);
    // Seeded with the round, so a failing round can be repeated exactly.
    std::mt19937_64 rng(round);
    const std::u16string names[2] = {u"/x", u"/y"};
    std::unique_ptr<os::File> files[2];
    // visible follows each call; durable takes it over only at a sync of that file.
    std::string durable[2], visible[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(fs.Open(names[i], OpenMode::CreateAlways, {}, &files[i]), Status::Ok);
    struct PendingWrite {
      int file;
      uint64_t offset;
      std::string data;
    };
    std::vector<PendingWrite> pending;  // in call order
    int steps = 5 + static_cast<int>(rng() % 40);
    for (int step = 0; step < steps; ++step) {
      int i = static_cast<int>(rng() % 2);
      int what = static_cast<int>(rng() % 10);
      // Six in ten steps write, two sync and two truncate.
      if (what < 6) {
        uint64_t off = rng() % 3000;
        std::string data = Pattern(1 + rng() % 1500, static_cast<char>('a' + step % 20));
        ASSERT_EQ(files[i]->Write(off, data.data(), data.size()), Status::Ok);
        ModelWrite(visible[i], off, data);
        pending.push_back({i, off, data});
      } else if (what < 8) {
        ASSERT_EQ(files[i]->Sync(), Status::Ok);
        durable[i] = visible[i];
        // A sync settles the writes of its own file only; those of the other stay pending in their
        // order.
        std::erase_if(pending, [i](const PendingWrite& w) { return w.file == i; });
      } else {
        uint64_t size = rng() % 2000;
        ASSERT_EQ(files[i]->Truncate(size), Status::Ok);
        // Not added to pending: after the cut no unsynced truncation may show.
        visible[i].resize(size, '\0');
      }
    }
    for (int i = 0; i < 2; ++i) {
      uint64_t size = 0;
      ASSERT_EQ(files[i]->Size(&size), Status::Ok);
      ASSERT_EQ(size, visible[i].size());
      std::string seen(size, '\0');
      ASSERT_EQ(files[i]->ReadExact(0, seen.data(), seen.size()), Status::Ok);
      ASSERT_EQ(seen, visible[i]) << "round " << round;
    }
    fs.PowerCut();
    // File -1 fits neither index, so with nothing pending any difference from the durable bytes
    // fails the test.
    PendingWrite last{-1, 0, {}};
    if (!pending.empty()) last = pending.back();
    for (int i = 0; i < 2; ++i) {
      std::string got;
      ASSERT_TRUE(base.GetContents(names[i], &got));
      if (got == durable[i]) continue;
      ASSERT_EQ(last.file, i) << "round " << round << ": only the newest pending write may land";
      bool matched = false;
      // Tries each sector boundary inside the write. For 1000 bytes at offset 700 these are 1024
      // and 1536; the full write ends at 1700, which is no boundary and is tested separately
      // below.
      for (size_t end = 0; end <= last.offset + last.data.size() && !matched; end += kSector) {
        if (end <= last.offset) continue;
        std::string expect = durable[i];
        ModelWrite(expect, last.offset, last.data.substr(0, end - last.offset));
        matched = got == expect;
      }
      std::string whole = durable[i];
      ModelWrite(whole, last.offset, last.data);
      matched = matched || got == whole;
      EXPECT_TRUE(matched) << "round " << round << " file " << i;
    }
  }
}

}  // namespace
