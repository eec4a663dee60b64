/*
 * Tests the in-memory file system through the same calls a disk-backed one takes, then the switch
 * that sends the whole-file helpers to a chosen file system. Each fixture test starts with its own
 * empty MemFileSystem. Put stores bytes through an ordinary handle, while Get asks the file system
 * for the contents directly, so it can check a file even while an exclusive handle keeps other
 * opens out.
 */
#include "platform/os/fault_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using os::OpenMode;
using os::OpenOptions;
using os::Status;

class MemFs : public ::testing::Test {
 protected:
  os::MemFileSystem fs;

  // The handle closes on return, so it cannot get in the way of a later exclusive open. A failed
  // ASSERT ends only this helper, not the test that called it.
  void Put(std::u16string_view path, std::string_view data) {
    std::unique_ptr<os::File> f;
    ASSERT_EQ(fs.Open(path, OpenMode::CreateAlways, {}, &f), Status::Ok);
    ASSERT_EQ(f->Write(0, data.data(), data.size()), Status::Ok);
  }
  std::string Get(std::u16string_view path) {
    std::string out;
    // EXPECT is used because ASSERT macros can only return from a void function.
    EXPECT_TRUE(fs.GetContents(path, &out));
    return out;
  }
};

TEST_F(MemFs, ModesAndContents) {
  std::unique_ptr<os::File> f;
  EXPECT_EQ(fs.Open(u"/d/a", OpenMode::ReadOnly, {}, &f), Status::NotFound);
  EXPECT_EQ(fs.Open(u"/d/a", OpenMode::ReadWrite, {}, &f), Status::NotFound);
  Put(u"/d/a", "hello");
  EXPECT_EQ(fs.Open(u"/d/a", OpenMode::CreateNew, {}, &f), Status::Exists);
  EXPECT_EQ(Get(u"/d/a"), "hello");
  EXPECT_TRUE(fs.Exists(u"\\d\\a"));  // either separator
  // No step created /d by itself; creating /d/a was enough to make it a directory.
  EXPECT_TRUE(fs.IsDirectory(u"/d"));

  ASSERT_EQ(fs.Open(u"/d/a", OpenMode::ReadWrite, {}, &f), Status::Ok);
  // Writing at offset 8 of a five-byte file fills bytes 5 to 7 with zeros and makes the size 10.
  // The expected string gives its length because of those embedded zeros.
  ASSERT_EQ(f->Write(8, "xy", 2), Status::Ok);
  EXPECT_EQ(Get(u"/d/a"), std::string("hello\0\0\0xy", 10));
  char buf[16];
  size_t got = 0;
  // Asking for 16 bytes from offset 3 of 10 gives 7; a short read at the end is still Ok.
  ASSERT_EQ(f->Read(3, buf, sizeof buf, &got), Status::Ok);
  EXPECT_EQ(std::string(buf, got), std::string("lo\0\0\0xy", 7));
  ASSERT_EQ(f->Truncate(2), Status::Ok);
  uint64_t size = 0;
  ASSERT_EQ(f->Size(&size), Status::Ok);
  EXPECT_EQ(size, 2u);

  fs.SetContents(u"/d/a", "corrupt");  // an open handle sees the new bytes
  ASSERT_EQ(f->Read(0, buf, sizeof buf, &got), Status::Ok);
  EXPECT_EQ(std::string(buf, got), "corrupt");
  f.reset();
  ASSERT_EQ(fs.Open(u"/d/a", OpenMode::CreateAlways, {}, &f), Status::Ok);
  EXPECT_EQ(Get(u"/d/a"), "");
}

TEST_F(MemFs, ReadOnlyAndExclusive) {
  Put(u"/ro", "keep");
  ASSERT_EQ(fs.SetReadOnly(u"/ro", true), Status::Ok);
  std::unique_ptr<os::File> f, g;
  EXPECT_EQ(fs.Open(u"/ro", OpenMode::ReadWrite, {}, &f), Status::Access);
  EXPECT_EQ(fs.Open(u"/ro", OpenMode::CreateAlways, {}, &f), Status::Access);
  EXPECT_EQ(fs.Delete(u"/ro"), Status::Access);
  ASSERT_EQ(fs.Open(u"/ro", OpenMode::ReadOnly, {}, &f), Status::Ok);
  // The handle was opened for reading only, so the refusal comes from the write, not from the
  // open.
  EXPECT_EQ(f->Write(0, "x", 1), Status::Access);
  f.reset();
  EXPECT_EQ(Get(u"/ro"), "keep");
  ASSERT_EQ(fs.SetReadOnly(u"/ro", false), Status::Ok);

  OpenOptions excl;
  excl.exclusive = true;
  // An exclusive handle keeps out readers as well as writers, and Copy too, since it has to read
  // the source.
  ASSERT_EQ(fs.Open(u"/ro", OpenMode::ReadWrite, excl, &f), Status::Ok);
  EXPECT_EQ(fs.Open(u"/ro", OpenMode::ReadOnly, {}, &g), Status::Access);
  EXPECT_EQ(fs.Open(u"/ro", OpenMode::CreateAlways, {}, &g), Status::Access);
  EXPECT_EQ(fs.Copy(u"/ro", u"/copy", false), Status::Access);
  // The refused CreateAlways must fail before it empties the file.
  EXPECT_EQ(Get(u"/ro"), "keep");
  // Close alone lifts the exclusion, although the File object still exists.
  ASSERT_EQ(f->Close(), Status::Ok);
  ASSERT_EQ(fs.Open(u"/ro", OpenMode::ReadOnly, {}, &g), Status::Ok);
  EXPECT_EQ(fs.Open(u"/ro", OpenMode::ReadWrite, excl, &f), Status::Access);  // a reader is there
}

TEST_F(MemFs, CopyRenameDeleteList) {
  Put(u"/db/a.vrd", "aaa");
  Put(u"/db/b.vrd", "bb");
  Put(u"/db/sub/c.vrd", "c");
  Put(u"/db/x.txt", "x");
  ASSERT_EQ(fs.CreateDirectory(u"/db/empty"), Status::Ok);
  EXPECT_EQ(fs.CreateDirectory(u"/db/empty"), Status::Exists);

  // The last argument of Copy refuses an existing target: true leaves "bb" in place, false
  // replaces it with "aaa".
  EXPECT_EQ(fs.Copy(u"/db/a.vrd", u"/db/b.vrd", true), Status::Exists);
  EXPECT_EQ(Get(u"/db/b.vrd"), "bb");
  EXPECT_EQ(fs.Copy(u"/db/a.vrd", u"/db/b.vrd", false), Status::Ok);
  EXPECT_EQ(Get(u"/db/b.vrd"), "aaa");
  EXPECT_EQ(fs.Copy(u"/db/none", u"/db/z", false), Status::NotFound);

  std::vector<os::DirEntry> entries;
  ASSERT_EQ(fs.List(u"/db", u"*.vrd", &entries), Status::Ok);
  // Only a.vrd and b.vrd match; c.vrd lies in a subdirectory, and List does not descend.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"a.vrd");
  EXPECT_EQ(entries[0].size, 3u);
  ASSERT_EQ(fs.List(u"/db", u"*", &entries), Status::Ok);
  std::vector<std::u16string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.isDirectory ? u"/" : u""));
  // Files and directories come back in one name order. The vector still held two entries from the
  // call before, so five names also show that List replaces its contents.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a.vrd", u"b.vrd", u"empty/", u"sub/", u"x.txt"}));
  EXPECT_EQ(fs.List(u"/nowhere", u"*", &entries), Status::NotFound);

  ASSERT_EQ(fs.Rename(u"/db/x.txt", u"/db/y.txt"), Status::Ok);
  EXPECT_FALSE(fs.Exists(u"/db/x.txt"));
  EXPECT_EQ(Get(u"/db/y.txt"), "x");
  EXPECT_EQ(fs.Rename(u"/db/x.txt", u"/db/q"), Status::NotFound);
  ASSERT_EQ(fs.Delete(u"/db/y.txt"), Status::Ok);
  EXPECT_EQ(fs.Delete(u"/db/y.txt"), Status::NotFound);
  EXPECT_EQ(fs.Delete(u"/db/sub"), Status::Exists);  // not empty
  ASSERT_EQ(fs.Delete(u"/db/empty"), Status::Ok);
  EXPECT_FALSE(fs.IsDirectory(u"/db/empty"));
  uint64_t size = 0;
  EXPECT_EQ(fs.FileSize(u"/db/sub/c.vrd", &size), Status::Ok);
  EXPECT_EQ(size, 1u);
}

TEST_F(MemFs, HandleOutlivesDeleteAndFileSystem) {
  std::unique_ptr<os::File> f;
  {
    os::MemFileSystem local;
    ASSERT_EQ(local.Open(u"/t", OpenMode::CreateNew, {}, &f), Status::Ok);
    ASSERT_EQ(f->Write(0, "abc", 3), Status::Ok);
    ASSERT_EQ(local.Delete(u"/t"), Status::Ok);
    EXPECT_FALSE(local.Exists(u"/t"));
  }
  char buf[4];
  size_t got = 0;
  // The name was deleted and then the file system destroyed, so the bytes must be kept alive by
  // the handle itself.
  ASSERT_EQ(f->Read(0, buf, 4, &got), Status::Ok);
  EXPECT_EQ(std::string(buf, got), "abc");
}

TEST(CurrentFileSystem, ScopedSwapRoutesWholeFileHelpers) {
  os::FileSystem* real = os::CurrentFileSystem();
  EXPECT_EQ(real, os::PosixFileSystem());
  // Declared outside the inner block so that it outlives the swap and its contents can be checked
  // afterwards.
  os::MemFileSystem mem;
  {
    // Leaving the block puts the earlier file system back, even when an ASSERT returns early, so
    // later tests are not left pointing at mem.
    os::ScopedFileSystem scoped(&mem);
    EXPECT_EQ(os::CurrentFileSystem(), &mem);
    ASSERT_EQ(os::WriteWholeFile(u"/only/in/memory", "abc", false), Status::Ok);
    std::string back;
    ASSERT_EQ(os::ReadWholeFile(u"/only/in/memory", &back), Status::Ok);
    EXPECT_EQ(back, "abc");
  }
  EXPECT_EQ(os::CurrentFileSystem(), real);
  std::string data;
  EXPECT_TRUE(mem.GetContents(u"/only/in/memory", &data));
  EXPECT_EQ(data, "abc");
  // The file must not exist on disk, which shows that the helper wrote only to the swapped-in file
  // system.
  EXPECT_FALSE(real->Exists(u"/only/in/memory"));
}

}  // namespace
