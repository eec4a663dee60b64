/*
 * Exercises the POSIX file system through its interface, checking both the status of each call and
 * the bytes that a later open finds. The PosixFs fixture supplies the file system and a temporary
 * directory: Put seeds a file, the test acts on it, then Get or Names reads the outcome through a
 * new handle or listing. An effect is thus judged apart from the handle that caused it. Refused
 * calls are usually followed by a look at the content, since a refusal must change nothing. The
 * path helpers are tested as plain string functions, without the fixture.
 */
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testutil/tempdir.h"

namespace {

using os::OpenMode;
using os::OpenOptions;
using os::Status;

// GoogleTest builds a new fixture object for each test, so every test has its own dir and may
// reuse simple names such as "a" without meeting another test's files.
class PosixFs : public ::testing::Test {
 protected:
  os::FileSystem* fs = os::PosixFileSystem();
  vorntest::TempDir dir;

  std::u16string Path(const std::string& name) const { return dir.wfile(name); }

  // ASSERT_* returns from the enclosing function, which must therefore return void. A failure here
  // leaves only Put: the calling test is marked failed but runs on. The handle is closed before
  // returning, so a seeded file has no opener left that could block an exclusive open.
  void Put(const std::string& name, std::string_view data) {
    std::unique_ptr<os::File> f;
    ASSERT_EQ(fs->Open(Path(name), OpenMode::CreateAlways, {}, &f), Status::Ok);
    ASSERT_EQ(f->Write(0, data.data(), data.size()), Status::Ok);
    ASSERT_EQ(f->Close(), Status::Ok);
  }

  // Uses EXPECT_* because a function with a return value cannot hold ASSERT_*. The null check
  // stops a failed open from being dereferenced; the marker text then makes the caller's
  // comparison fail readably.
  std::string Get(const std::string& name) {
    std::unique_ptr<os::File> f;
    EXPECT_EQ(fs->Open(Path(name), OpenMode::ReadOnly, {}, &f), Status::Ok);
    if (!f) return "<missing>";
    uint64_t size = 0;
    EXPECT_EQ(f->Size(&size), Status::Ok);
    // Sized from the handle first, so ReadExact asks for precisely the whole file and reports an
    // error if fewer bytes arrive.
    std::string out(size, '\0');
    EXPECT_EQ(f->ReadExact(0, out.data(), out.size()), Status::Ok);
    return out;
  }

  // Keeps the order in which List filled the entries. Callers compare whole vectors, so they check
  // the sorting as well as the matching.
  std::vector<std::u16string> Names(std::u16string_view pattern) {
    std::vector<os::DirEntry> entries;
    EXPECT_EQ(fs->List(dir.wpath(), pattern, &entries), Status::Ok);
    std::vector<std::u16string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }
};

// Walks the open modes over absent and present files: ReadOnly and ReadWrite need the file to
// exist, CreateNew needs it absent, and OpenAlways and CreateAlways accept either.
TEST_F(PosixFs, OpenModesFollowExistence) {
  std::unique_ptr<os::File> f;
  EXPECT_EQ(fs->Open(Path("none"), OpenMode::ReadOnly, {}, &f), Status::NotFound);
  EXPECT_EQ(fs->Open(Path("none"), OpenMode::ReadWrite, {}, &f), Status::NotFound);
  EXPECT_FALSE(fs->Exists(Path("none")));

  Put("a", "hello");
  EXPECT_EQ(fs->Open(Path("a"), OpenMode::CreateNew, {}, &f), Status::Exists);
  EXPECT_EQ(Get("a"), "hello");  // a refused create-new leaves the file alone

  // OpenAlways on an existing file keeps its content, hence the 5 bytes of "hello"; CreateAlways
  // below empties the same file to 0.
  ASSERT_EQ(fs->Open(Path("a"), OpenMode::OpenAlways, {}, &f), Status::Ok);
  uint64_t size = 0;
  EXPECT_EQ(f->Size(&size), Status::Ok);
  EXPECT_EQ(size, 5u);
  f.reset();
  ASSERT_EQ(fs->Open(Path("a"), OpenMode::CreateAlways, {}, &f), Status::Ok);
  EXPECT_EQ(f->Size(&size), Status::Ok);
  EXPECT_EQ(size, 0u);
  f.reset();
  // With no "b" present, OpenAlways creates it.
  ASSERT_EQ(fs->Open(Path("b"), OpenMode::OpenAlways, {}, &f), Status::Ok);
  EXPECT_TRUE(fs->Exists(Path("b")));
}

TEST_F(PosixFs, ReadWriteAtOffsets) {
  std::unique_ptr<os::File> f;
  ASSERT_EQ(fs->Open(Path("f"), OpenMode::CreateNew, {}, &f), Status::Ok);
  // Writing 3 bytes at offset 10 of an empty file makes it 13 bytes long. The later write of 2
  // bytes at 0 lies inside that range and leaves the size alone.
  ASSERT_EQ(f->Write(10, "xyz", 3), Status::Ok);  // grows with a zero gap
  ASSERT_EQ(f->Write(0, "ab", 2), Status::Ok);
  uint64_t size = 0;
  ASSERT_EQ(f->Size(&size), Status::Ok);
  EXPECT_EQ(size, 13u);
  char buf[20] = {};
  size_t got = 0;
  // Asking for 20 bytes of a 13-byte file succeeds with got = 13: Read treats the end of the file
  // as a short count, while ReadExact below treats it as an error.
  ASSERT_EQ(f->Read(0, buf, sizeof buf, &got), Status::Ok);
  EXPECT_EQ(got, 13u);
  // The explicit length 13 is needed because the expected text holds NULs: 2 letters, 8 zero bytes
  // for offsets 2 to 9, then 3 letters.
  EXPECT_EQ(std::string(buf, got), std::string("ab\0\0\0\0\0\0\0\0xyz", 13));
  // Only byte 12 exists from this offset, so a request for 2 bytes cannot be met.
  EXPECT_EQ(f->ReadExact(12, buf, 2), Status::IO);  // short read
  // Starting wholly past the end is still Ok. The count was 13 before, so finding 0 shows that
  // Read stored it.
  ASSERT_EQ(f->Read(100, buf, 4, &got), Status::Ok);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(f->Truncate(4), Status::Ok);
  ASSERT_EQ(f->Size(&size), Status::Ok);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(f->Sync(), Status::Ok);
  EXPECT_EQ(f->Close(), Status::Ok);
  EXPECT_EQ(f->Read(0, buf, 1, &got), Status::Invalid);  // closed
}

// A writeback started in the background never changes what the file holds:
// writes may go on beside it, over the same bytes, and Sync, Truncate,
// Close or the handle's end may follow at once.
TEST_F(PosixFs, WritebackBesideWritesKeepsEveryByte) {
  // The ways a handle may end while writeback is possibly still running. Drop destroys it without
  // Close.
  enum class End { Sync, Close, Drop, TruncateThenSync };
  for (End end : {End::Sync, End::Close, End::Drop, End::TruncateThenSync}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::unique_ptr<os::File> f;
    // CreateAlways empties what the previous pass left, so leftover bytes cannot make a pass
    // succeed or fail.
    ASSERT_EQ(fs->Open(Path("wb"), OpenMode::CreateAlways, {}, &f), Status::Ok);
    std::string model;
    for (int round = 0; round < 8; ++round) {
      // Each round writes its own letter over part of the last one. Round 0 fills 0 to 20000 with
      // 'a'; round 1 writes 23000 bytes of 'b' from 7000, replacing 13000 bytes whose writeback
      // was just requested. Stale data would show up as the wrong letter.
      const std::string bytes(size_t{20000} + round * 3000, static_cast<char>('a' + round));
      const uint64_t at = static_cast<uint64_t>(round) * 7000;
      ASSERT_EQ(f->Write(at, bytes.data(), bytes.size()), Status::Ok);
      // Grown first because replace must cover the full range. Round 7 starts at 49000 with 41000
      // bytes, so the model ends at 90000.
      if (model.size() < at + bytes.size()) model.resize(at + bytes.size());
      model.replace(at, bytes.size(), bytes);
      f->StartWriteback();
      // Rounds 0, 3 and 6 ask twice in a row, so a request may meet one that is still in progress.
      if (round % 3 == 0) f->StartWriteback();
    }
    // Cuts 90000 bytes to 30000 right after writeback was requested for the tail. Writeback must
    // not bring the removed bytes back or lengthen the file again.
    if (end == End::TruncateThenSync) {
      ASSERT_EQ(f->Truncate(30000), Status::Ok);
      model.resize(30000);
      f->StartWriteback();
    }
    if (end == End::Sync || end == End::TruncateThenSync) {
      ASSERT_EQ(f->Sync(), Status::Ok);
    }
    if (end != End::Drop) {
      ASSERT_EQ(f->Close(), Status::Ok);
    }
    // The handle must be gone before Get reads the file. For End::Drop this is the only thing that
    // ends it, so the destructor alone has to leave every byte in place.
    f.reset();
    EXPECT_EQ(Get("wb"), model);
  }
  std::unique_ptr<os::File> reader;
  ASSERT_EQ(fs->Open(Path("wb"), OpenMode::ReadOnly, {}, &reader), Status::Ok);
  reader->StartWriteback();  // nothing to write: a no-op
  EXPECT_EQ(reader->Close(), Status::Ok);
}

// A write-through file is dropped without Close and must still hold its data. Reopened read-only,
// the handle itself refuses both Write and Truncate, and the last Get shows that neither had an
// effect.
TEST_F(PosixFs, WriteThroughAndReadOnlyHandle) {
  std::unique_ptr<os::File> f;
  OpenOptions through;
  through.writeThrough = true;
  ASSERT_EQ(fs->Open(Path("w"), OpenMode::CreateAlways, through, &f), Status::Ok);
  ASSERT_EQ(f->Write(0, "data", 4), Status::Ok);
  f.reset();
  ASSERT_EQ(fs->Open(Path("w"), OpenMode::ReadOnly, {}, &f), Status::Ok);
  EXPECT_EQ(f->Write(0, "x", 1), Status::Access);
  EXPECT_EQ(f->Truncate(0), Status::Access);
  f.reset();
  EXPECT_EQ(Get("w"), "data");
}

TEST_F(PosixFs, ReadOnlyAttributeRefusesWriters) {
  Put("ro", "keep");
  // Starts as true so that the false expected below can only come from IsReadOnly storing it.
  bool ro = true;
  ASSERT_EQ(fs->IsReadOnly(Path("ro"), &ro), Status::Ok);
  EXPECT_FALSE(ro);
  ASSERT_EQ(fs->SetReadOnly(Path("ro"), true), Status::Ok);
  ASSERT_EQ(fs->IsReadOnly(Path("ro"), &ro), Status::Ok);
  EXPECT_TRUE(ro);

  std::unique_ptr<os::File> f;
  EXPECT_EQ(fs->Open(Path("ro"), OpenMode::ReadWrite, {}, &f), Status::Access);
  // Refusal has to come before truncation: the Get further down expects "keep" after this
  // CreateAlways attempt.
  EXPECT_EQ(fs->Open(Path("ro"), OpenMode::CreateAlways, {}, &f), Status::Access);
  EXPECT_EQ(fs->Open(Path("ro"), OpenMode::OpenAlways, {}, &f), Status::Access);
  EXPECT_EQ(fs->Delete(Path("ro")), Status::Access);
  // Overwriting is allowed by the false argument, so what stops this copy is the read-only
  // destination.
  EXPECT_EQ(fs->Copy(Path("ro"), Path("ro"), false), Status::Access);
  EXPECT_EQ(Get("ro"), "keep");

  // Clearing the attribute restores both writing and deleting, which shows that the attribute
  // caused the refusals above.
  ASSERT_EQ(fs->SetReadOnly(Path("ro"), false), Status::Ok);
  EXPECT_EQ(fs->Open(Path("ro"), OpenMode::ReadWrite, {}, &f), Status::Ok);
  f.reset();
  EXPECT_EQ(fs->Delete(Path("ro")), Status::Ok);
  EXPECT_EQ(fs->IsReadOnly(Path("ro"), &ro), Status::NotFound);
}

// Holder and rivals live in one process, so exclusion must work between handles. Classic fcntl
// record locks belong to the process and would not conflict here.
TEST_F(PosixFs, ExclusiveOpenRefusesOtherOpeners) {
  Put("db", "content");
  OpenOptions excl;
  excl.exclusive = true;
  std::unique_ptr<os::File> holder, other;
  ASSERT_EQ(fs->Open(Path("db"), OpenMode::ReadWrite, excl, &holder), Status::Ok);
  EXPECT_EQ(fs->Open(Path("db"), OpenMode::ReadWrite, excl, &other), Status::Access);
  // An opener that does not ask for exclusivity is refused too; the holder's claim is enough.
  EXPECT_EQ(fs->Open(Path("db"), OpenMode::ReadOnly, {}, &other), Status::Access);
  // A refused create-always must not empty the held file.
  EXPECT_EQ(fs->Open(Path("db"), OpenMode::CreateAlways, {}, &other), Status::Access);
  EXPECT_EQ(other, nullptr);
  uint64_t size = 0;
  ASSERT_EQ(holder->Size(&size), Status::Ok);
  // "content" is 7 bytes, read through the holder after the refused attempts.
  EXPECT_EQ(size, 7u);
  ASSERT_EQ(holder->Close(), Status::Ok);
  // Close alone gives up the claim, as the holder object is still alive at this point.
  EXPECT_EQ(fs->Open(Path("db"), OpenMode::ReadWrite, excl, &other), Status::Ok);
}

// Two ordinary handles, one of them writable, may be open together. An exclusive open must then
// fail, since it would need to be the sole opener.
TEST_F(PosixFs, SharedOpenersCoexistButBlockExclusive) {
  Put("s", "x");
  std::unique_ptr<os::File> a, b, c;
  ASSERT_EQ(fs->Open(Path("s"), OpenMode::ReadOnly, {}, &a), Status::Ok);
  ASSERT_EQ(fs->Open(Path("s"), OpenMode::ReadWrite, {}, &b), Status::Ok);
  OpenOptions excl;
  excl.exclusive = true;
  EXPECT_EQ(fs->Open(Path("s"), OpenMode::ReadWrite, excl, &c), Status::Access);
}

TEST_F(PosixFs, ListMatchesPatterns) {
  for (const char* n : {"a.vrd", "b.vrd", "ab.vrd.bak", "c.txt", "noext", "log1.vornlog", "log22.vornlog"}) {
    Put(n, "12345");
  }
  // A directory whose name fits the pattern is listed beside the files, so it appears in the
  // expected names.
  ASSERT_EQ(fs->CreateDirectory(Path("sub.vrd")), Status::Ok);

  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> names;
  };
  // A pattern must match the whole name: "*.vrd" leaves out "ab.vrd.bak", which "*.vrd*" accepts.
  // '?' stands for exactly one character, so "log?.vornlog" skips "log22.vornlog". "*.*" also
  // lists "noext", which has no dot, following the Windows convention.
  const Case cases[] = {
      {u"*.vrd", {u"a.vrd", u"b.vrd", u"sub.vrd"}},
      {u"?.vrd", {u"a.vrd", u"b.vrd"}},
      {u"log?.vornlog", {u"log1.vornlog"}},
      {u"log*.vornlog", {u"log1.vornlog", u"log22.vornlog"}},
      {u"*", {u"a.vrd", u"ab.vrd.bak", u"b.vrd", u"c.txt", u"log1.vornlog", u"log22.vornlog", u"noext", u"sub.vrd"}},
      {u"*.*", {u"a.vrd", u"ab.vrd.bak", u"b.vrd", u"c.txt", u"log1.vornlog", u"log22.vornlog", u"noext", u"sub.vrd"}},
      {u"c.txt", {u"c.txt"}},
      {u"*t", {u"c.txt", u"noext"}},
      {u"*.vrd*", {u"a.vrd", u"ab.vrd.bak", u"b.vrd", u"sub.vrd"}},
      {u"zz*", {}},
  };
  for (const Case& c : cases) {
    // The patterns are ASCII, so narrowing each unit to char gives a readable label on failure.
    EXPECT_EQ(Names(c.pattern), c.names) << std::string(c.pattern.begin(), c.pattern.end());
  }

  std::vector<os::DirEntry> entries;
  ASSERT_EQ(fs->List(dir.wpath(), u"*.vrd", &entries), Status::Ok);
  ASSERT_EQ(entries.size(), 3u);
  // The indexes rely on sorted order: a.vrd, b.vrd, then sub.vrd, the directory.
  EXPECT_FALSE(entries[0].isDirectory);
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_TRUE(entries[2].isDirectory);
  EXPECT_EQ(fs->List(Path("missing"), u"*", &entries), Status::NotFound);
}

TEST_F(PosixFs, CopyHonoursFailIfExists) {
  Put("src", "new data");
  Put("dst", "old");
  // The third argument makes an existing destination an error. With false the destination is
  // replaced whole, so the shorter "old" becomes "new data".
  EXPECT_EQ(fs->Copy(Path("src"), Path("dst"), true), Status::Exists);
  EXPECT_EQ(Get("dst"), "old");
  EXPECT_EQ(fs->Copy(Path("src"), Path("dst"), false), Status::Ok);
  EXPECT_EQ(Get("dst"), "new data");
  EXPECT_EQ(fs->Copy(Path("src"), Path("fresh"), true), Status::Ok);
  EXPECT_EQ(Get("fresh"), "new data");
  // A missing source must be noticed without leaving an empty destination behind.
  EXPECT_EQ(fs->Copy(Path("nothing"), Path("x"), false), Status::NotFound);
  EXPECT_FALSE(fs->Exists(Path("x")));
  // Nothing but the three files is left behind.
  EXPECT_EQ(Names(u"*"), (std::vector<std::u16string>{u"dst", u"fresh", u"src"}));
}

// Follows one file through rename and delete, checking after each step that the old name reports
// NotFound, then covers directories.
TEST_F(PosixFs, RenameDeleteSizeDirectories) {
  Put("one", "abc");
  uint64_t size = 0;
  ASSERT_EQ(fs->FileSize(Path("one"), &size), Status::Ok);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(fs->Rename(Path("one"), Path("two")), Status::Ok);
  EXPECT_FALSE(fs->Exists(Path("one")));
  EXPECT_EQ(Get("two"), "abc");
  EXPECT_EQ(fs->Rename(Path("one"), Path("three")), Status::NotFound);
  EXPECT_EQ(fs->FileSize(Path("one"), &size), Status::NotFound);
  EXPECT_EQ(fs->Delete(Path("two")), Status::Ok);
  EXPECT_EQ(fs->Delete(Path("two")), Status::NotFound);

  ASSERT_EQ(fs->CreateDirectory(Path("d")), Status::Ok);
  EXPECT_EQ(fs->CreateDirectory(Path("d")), Status::Exists);
  // Only the last component is created; missing parents are an error.
  EXPECT_EQ(fs->CreateDirectory(Path("no/such/d")), Status::NotFound);
  EXPECT_TRUE(fs->IsDirectory(Path("d")));
  EXPECT_FALSE(fs->IsDirectory(Path("none")));
  std::unique_ptr<os::File> f;
  // A directory cannot be opened as a writable file, and this is reported as Access, not NotFound.
  EXPECT_EQ(fs->Open(Path("d"), OpenMode::ReadWrite, {}, &f), Status::Access);
}

TEST_F(PosixFs, BackslashesChineseNamesAndBadPaths) {
  ASSERT_EQ(fs->CreateDirectory(Path("sub")), Status::Ok);
  // POSIX treats a backslash as an ordinary name character. The file is therefore created with
  // backslashes and looked up with slashes, which works only if the separators are converted.
  std::u16string back = dir.wpath() + u"\\sub\\数据库.vrd";
  std::unique_ptr<os::File> f;
  ASSERT_EQ(fs->Open(back, OpenMode::CreateNew, {}, &f), Status::Ok);
  f.reset();
  EXPECT_TRUE(fs->Exists(Path("sub") + u"/数据库.vrd"));
  std::vector<os::DirEntry> entries;
  ASSERT_EQ(fs->List(Path("sub"), u"*.vrd", &entries), Status::Ok);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"数据库.vrd");

  // A lone high surrogate is not valid UTF-16 and has no UTF-8 form, so the path must be refused
  // instead of being altered into another name.
  std::u16string lone = dir.wpath() + u"/" + std::u16string{0xD800};
  EXPECT_EQ(fs->Open(lone, OpenMode::CreateAlways, {}, &f), Status::Invalid);
  EXPECT_EQ(fs->Open(u"", OpenMode::CreateAlways, {}, &f), Status::Invalid);
  // The length keeps the embedded NUL. Passed on as a C string, this path would be cut to "a" and
  // create the wrong file.
  EXPECT_EQ(fs->Open(std::u16string(u"a\0b", 3), OpenMode::CreateAlways, {}, &f), Status::Invalid);
  EXPECT_FALSE(fs->Exists(lone));
}

TEST(PathHelpers, SplitAndJoin) {
  struct Case {
    std::u16string path, directory, fileName, stem;
  };
  // Either separator counts and the last one splits. The stem loses only the final extension, so
  // "db.vrd.log" gives "db.vrd", and a leading dot does not start an extension. The root slash
  // stays in the directory of "/top".
  const Case cases[] = {
      {u"/a/b/c.vrd", u"/a/b", u"c.vrd", u"c"},
      {u"C:\\data\\db.vrd.log", u"C:\\data", u"db.vrd.log", u"db.vrd"},
      {u"mixed/sep\\f", u"mixed/sep", u"f", u"f"},
      {u"plain.txt", u"", u"plain.txt", u"plain"},
      {u"/top", u"/", u"top", u"top"},
      {u"dir/.hidden", u"dir", u".hidden", u".hidden"},
      {u"dir/", u"dir", u"", u""},
  };
  for (const Case& c : cases) {
    std::string label(c.path.begin(), c.path.end());
    EXPECT_EQ(os::PathDirectory(c.path), c.directory) << label;
    EXPECT_EQ(os::PathFileName(c.path), c.fileName) << label;
    EXPECT_EQ(os::PathStem(c.path), c.stem) << label;
  }
  // Join puts exactly one separator between the parts: an existing one on either side, slash or
  // backslash, is reused.
  EXPECT_EQ(os::PathJoin(u"/a", u"b"), u"/a/b");
  EXPECT_EQ(os::PathJoin(u"/a/", u"b"), u"/a/b");
  EXPECT_EQ(os::PathJoin(u"C:\\a\\", u"b"), u"C:\\a\\b");
  EXPECT_EQ(os::PathJoin(u"", u"b"), u"b");
  EXPECT_EQ(os::PathJoin(u"/a", u"/b"), u"/a/b");
}

TEST_F(PosixFs, WholeFileHelpersUseCurrentFileSystem) {
  EXPECT_EQ(os::CurrentFileSystem(), fs);
  // The NUL in the middle shows that length, not termination, decides how much is written and
  // read.
  ASSERT_EQ(os::WriteWholeFile(Path("whole"), std::string("x\0y", 3), true), Status::Ok);
  std::string data;
  ASSERT_EQ(os::ReadWholeFile(Path("whole"), &data), Status::Ok);
  EXPECT_EQ(data, std::string("x\0y", 3));
  EXPECT_EQ(os::ReadWholeFile(Path("nope"), &data), Status::NotFound);
  // The string held 3 bytes from the earlier read, so a failed read must clear it.
  EXPECT_TRUE(data.empty());
}

}  // namespace
