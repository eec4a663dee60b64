/*
 * Runs CFileStream on an in-memory file system, so the streams' files live in mem_. Values go in
 * through New and the typed Write calls and come back through Open and the matching Read calls in
 * the same order, with the caller keeping track of which kind comes next. The cases cover a long
 * mixed run, text with damaged lengths, and seeking between writes and reads on one stream.
 */
#include "platform/pagestor/filestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/os/fault_file.h"

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  os::MemFileSystem mem_;
  // Takes the address of mem_, so it must be declared after it: members are built in this order
  // and destroyed in reverse.
  os::ScopedFileSystem scope_{&mem_};
};

// Values of every kind written in a random order read back in that order,
// across the buffer's boundaries.
TEST_F(FileStreamTest, MixedValuesRoundTrip) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(9);
  std::vector<int> kinds;
  {
    CFileStream out;
    ASSERT_TRUE(out.New(u"s.bin"));
    for (int i = 0; i < 20000; ++i) {
      int kind = static_cast<int>(rng() % 5);
      kinds.push_back(kind);
      switch (kind) {
        case 0: ASSERT_TRUE(out.WriteInt(i * 7 - 5000)); break;
        case 1: ASSERT_TRUE(out.WriteInt64(int64_t{i} << 40)); break;
        case 2: ASSERT_TRUE(out.WriteDouble(i / 3.0)); break;
        case 3: ASSERT_TRUE(out.WriteString(i % 10 ? u"文本 text" : u"")); break;
        default: {
          // Lengths run from 0 to 299, so at i = 300 an empty write must succeed too.
          std::string bytes(static_cast<size_t>(i % 300), static_cast<char>(i));
          ASSERT_TRUE(out.Write(bytes.data(), static_cast<int>(bytes.size())));
        }
      }
    }
    // A null string stays distinct from an empty one: it reads back as nullptr with the stream
    // still good, while u"" reads back as an allocated empty string.
    ASSERT_TRUE(out.WriteString(nullptr));
    ASSERT_TRUE(out.Close());
  }
  CFileStream in;
  ASSERT_TRUE(in.Open(u"s.bin"));
  for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
    switch (kinds[i]) {
      case 0: ASSERT_EQ(in.ReadInt(), i * 7 - 5000); break;
      case 1: ASSERT_EQ(in.ReadInt64(), int64_t{i} << 40); break;
      case 2: ASSERT_EQ(in.ReadDouble(), i / 3.0); break;
      case 3: {
        std::unique_ptr<char16_t[]> text(in.ReadString());
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(std::u16string(text.get()), i % 10 ? u"文本 text" : u"");
        break;
      }
      default: {
        std::string bytes(static_cast<size_t>(i % 300), '\0');
        ASSERT_EQ(in.Read(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        ASSERT_EQ(bytes, std::string(bytes.size(), static_cast<char>(i)));
      }
    }
  }
  EXPECT_EQ(in.ReadString(), nullptr);
  EXPECT_TRUE(in.Good());
  // A failed read gives 0, which could also be a stored value, so only Good() tells them apart.
  EXPECT_EQ(in.ReadInt(), 0);
  EXPECT_FALSE(in.Good()) << "reading past the end";
}

TEST_F(FileStreamTest, DamagedTextLengthsAreRefused) {
  // Each length is followed by just four bytes: the first two ask for more than that, the last is
  // negative.
  for (int32_t n : {1 << 29, 100, -7}) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &n, 4);
    mem_.SetContents(u"bad.bin", bytes);
    CFileStream in;
    ASSERT_TRUE(in.Open(u"bad.bin"));
    EXPECT_EQ(in.ReadString(), nullptr) << n;
  }
}

TEST_F(FileStreamTest, SeekRewritesAndMissingFilesFail) {
  CFileStream s;
  EXPECT_FALSE(s.Open(u"missing.bin"));
  EXPECT_FALSE(s.Write("x", 1));
  ASSERT_TRUE(s.New(u"s.bin"));
  ASSERT_TRUE(s.WriteInt(1));
  ASSERT_TRUE(s.WriteInt(2));
  ASSERT_TRUE(s.Seek(0));
  // Overwrites the first value in place, so the second must survive and the length stay at 8
  // bytes.
  ASSERT_TRUE(s.WriteInt(9));
  ASSERT_TRUE(s.Seek(0));
  EXPECT_EQ(s.ReadInt(), 9);
  EXPECT_EQ(s.ReadInt(), 2);
  EXPECT_EQ(s.GetLength(), 8);
  ASSERT_TRUE(s.Close());
  std::string bytes;
  ASSERT_TRUE(mem_.GetContents(u"s.bin", &bytes));
  EXPECT_EQ(bytes.size(), 8u);
}

}  // namespace
