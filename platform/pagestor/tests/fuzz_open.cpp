// Opens arbitrary bytes as a database file and protection file, then reads
// pages and block items and makes a small change. Byte 0 chooses the mode:
// bit 0 read-only, bit 1 patch a healthy file pair (with a pending journal)
// instead of taking the bytes as the files, bit 2 without a protection file.
// Raw mode: bytes 1..3 give the database file's length, the rest follows.
// Patch mode: the rest is a list of (uint32 offset, uint8 value) patches.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "tests/testutil/fuzzfiles.h"

namespace {

constexpr const char16_t* kDb = u"f.vrd";
constexpr const char16_t* kLog = u"f.log";

struct Pair {
  std::string db;
  std::string log;
};

// A small healthy pair: items of several sizes, the last atoms only in the
// journal.
const Pair& HealthyPair() {
  static const Pair pair = [] {
    os::MemFileSystem mem;
    os::ScopedFileSystem scope(&mem);
    Pair p;
    CFileManager fm(32, 65536, 1024, 100);
    if (!fm.New(kDb, kLog)) return p;
    fm.BeginAtom();
    fm.NewPage();
    int root = CBlock::NewBlockRootPage(&fm);
    std::memcpy(fm.GetCache(0) + 4, &root, 4);
    fm.ReleaseChangedCache(0);
    fm.EndAtom();
    fm.Flush();
    {
      CBlock block(&fm, root);
      for (int size : {10, 100, 4068, 4070, 9000}) {
        fm.BeginAtom();
        FileAddress a = block.Alloc(size);
        if (char* d = block.GetData(a)) {
          std::memset(d, size & 0xFF, static_cast<size_t>(size));
          block.ReleaseData(a, true);
        }
        fm.EndAtom();
      }
    }
    fm.CloseFileHandle();
    mem.GetContents(kDb, &p.db);
    mem.GetContents(kLog, &p.log);
    return p;
  }();
  return pair;
}

void Exercise(CFileManager& fm) {
  int root = -1;
  if (char* p0 = fm.GetCache(0)) {
    root = utilon::Load<int32_t>(p0, 4);
    fm.ReleaseCache(0);
  }
  for (int page = 0; page < 64; ++page) {
    if (char* p = fm.GetCache(page)) {
      volatile char sink = p[4095];
      (void)sink;
      fm.ReleaseCache(page);
    }
  }
  CBlock block(&fm, root);
  if (!block.IsValid()) return;
  for (int page = 0; page < 16; ++page) {
    for (int offset : {16, 28, 32, 40, 128, 1000, 2062}) {
      FileAddress a{page, offset};
      int size = block.Size(a);
      if (char* d = block.GetData(a)) {
        volatile char sink = d[size > 0 ? size - 1 : 0];
        (void)sink;
        block.ReleaseData(a, false);
      }
    }
  }
  fm.BeginAtom();
  FileAddress a = block.Alloc(5000);
  FileAddress b = block.Alloc(20);
  block.Free(FileAddress{1, 28});
  block.Free(a);
  block.Free(b);
  int page = fm.NewPage();
  if (page >= 0) fm.DeletePage(page);
  fm.EndAtom();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  Pair files;
  if (flags & 2) {
    files = HealthyPair();
    const size_t total = files.db.size() + files.log.size();
    for (size_t i = 1; i + 5 <= size && total > 0; i += 5) {
      uint32_t off;
      std::memcpy(&off, data + i, 4);
      size_t at = off % total;
      char value = static_cast<char>(data[i + 4]);
      if (at < files.db.size()) {
        files.db[at] = value;
      } else {
        files.log[at - files.db.size()] = value;
      }
    }
  } else {
    vorntest::SplitFilePair(data, size, &files.db, &files.log);
  }
  os::MemFileSystem mem;
  mem.SetContents(kDb, files.db);
  if (!files.log.empty()) mem.SetContents(kLog, files.log);
  os::ScopedFileSystem scope(&mem);
  int code = 0;
  CFileManager::Upgrade(kDb, kLog, nullptr, false, &code);
  CFileManager::IsMatch1(kDb, kLog, &code);
  CFileManager::IsMatch2(kDb, kDb, &code);
  CFileManager fm(32, 65536, 1024, 100);
  const char16_t* log = (flags & 4) ? nullptr : kLog;
  if (fm.Open(kDb, log, false, nullptr, 0, (flags & 1) ? FILEMODE_READONLY : FILEMODE_NORMAL)) {
    Exercise(fm);
    fm.Close();
  }
  return 0;
}
