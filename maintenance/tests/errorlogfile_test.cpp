// The report file: the exact line with its context parts, the text rules
// (empty text, trailing newline, the caller's text emptied), the file's
// bytes and life cycle, and whole lines from several threads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field/field.h"
#include "maintenance/errorlogfile.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"

namespace {

using namespace qor;
using vorntest::PrimaryKey;
using vorntest::SchemaBuilder;

// Binary mode keeps the line ends as they lie on disk. A file that cannot be opened reads as an
// empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string U8(const std::u16string& s) { return os::Utf16ToUtf8Lossy(s); }

// A handle on a real record's bytes that reports another address, so the
// line shows a fixed place.
struct PlacedRecord : CDBRecord {
  // Only the address is replaced after the copy, so a key read through this handle is still the
  // real record's, such as the 17 set below.
  PlacedRecord(const CDBRecord& real, const FileAddress& at) : CDBRecord(real) { address_ = at; }
};

class ErrorLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is one process-wide state and its first opener wins, so a file left open by an
    // earlier test would turn Open() into a no-op.
    CErrorLogFile::Close();
    path_ = dir_.file("report.txt");
  }
  void TearDown() override { CErrorLogFile::Close(); }
  void Open() { CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(path_).c_str()); }
  // WriteLog empties the text it is given, so it gets a copy. The check holds for lines that reach
  // no file too: the tests also call this with the log closed and after a failed open.
  void Write(CDBTable* t, CDBField* f, CDBRecord* r, const std::u16string& text) {
    WString copy = text;
    CErrorLogFile::WriteLog(t, f, r, copy);
    EXPECT_TRUE(copy.empty());
  }
  std::string Report() const { return ReadFile(path_); }

  vorntest::TempDir dir_;
  std::string path_;
};

TEST_F(ErrorLogFileTest, LineCarriesTableFieldKeyAndPlace) {
  vorntest::DbFixture db;
  // The three tables in front give Wall index 3. Its declared fields count from 1, so id is 1 and
  // Height is 2.
  SchemaBuilder(db).Table(u"A").Int(u"x").Table(u"B").Int(u"x").Table(u"C").Int(u"x")
      .Table(u"Wall").Int(u"id", PrimaryKey).Double(u"Height").Table(u"Plain").Int(u"x").Build();
  CDBTable* wall = vorntest::Table(db, u"Wall");
  CDBField* height = vorntest::Field(db, u"Wall", u"Height");
  ASSERT_EQ(wall->Index(), 3);
  ASSERT_EQ(height->Index(), 2);
  RecordFreeGuard real(wall->CreateRecordMap(wall->NewRecord()));
  ASSERT_TRUE(vorntest::Field(db, u"Wall", u"id")->SetInteger(real.get(), 17));
  PlacedRecord placed(*real.get(), FileAddress{120, 64});

  CDBTable* plain = vorntest::Table(db, u"Plain");
  RecordFreeGuard plainRecord(plain->CreateRecordMap(plain->NewRecord()));
  PlacedRecord plainPlaced(*plainRecord.get(), FileAddress{7, 28});

  struct Case {
    CDBTable* table;
    CDBField* field;
    CDBRecord* record;
    std::u16string text;
    std::u16string line;
  } cases[] = {
      {wall, height, &placed, u"高度非法",
       u"表为Wall,Index=3,字段为Height,Index=2,记录的ID值=17,记录Page=120,offset=64,高度非法\n"},
      // A text that ends its line gets no second newline.
      {wall, nullptr, nullptr, u"表结构错误\n", u"表为Wall,Index=3,表结构错误\n"},
      // No primary key: the place without the key part.
      {plain, nullptr, &plainPlaced, u"坏记录", u"表为Plain,Index=4,记录Page=7,offset=28,坏记录\n"},
      // A record without its table says nothing of it.
      {nullptr, nullptr, &placed, u"无上下文", u"无上下文\n"},
      // Context alone never makes a line.
      {wall, height, &placed, u"", u""},
  };
  Open();
  // Collects the expected lines in order; the case with an empty text adds nothing to the file.
  std::u16string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(CErrorLogFile::FormatLine(c.table, c.field, c.record, c.text), c.line);
    Write(c.table, c.field, c.record, c.text);
    expected += c.line;
  }
  CErrorLogFile::Close();
  // UTF-8 without a byte-order mark, LF line ends.
  EXPECT_EQ(Report(), U8(expected));
}

TEST_F(ErrorLogFileTest, FirstOpenerDecidesAndReopenEmpties) {
  Open();
  Write(nullptr, nullptr, nullptr, u"一");
  // A second open, by name or path, changes nothing.
  const std::string other = dir_.file("other.txt");
  CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(other).c_str());
  CErrorLogFile::GenerateErrorLogFile(u"CheckDBReport.txt");
  Write(nullptr, nullptr, nullptr, u"二");
  // Still the first path, although two other opens came in between.
  EXPECT_EQ(std::u16string(CErrorLogFile::GetErrorFileFullName()), vorntest::Widen(path_));
  CErrorLogFile::Close();
  EXPECT_EQ(Report(), U8(u"一\n二\n"));
  // Closed: lines are lost; opening again empties the file.
  Write(nullptr, nullptr, nullptr, u"丢");
  Open();
  Write(nullptr, nullptr, nullptr, u"三");
  CErrorLogFile::Close();
  EXPECT_EQ(Report(), U8(u"三\n"));
  // The ignored open must not even have created its file.
  EXPECT_FALSE(std::ifstream(other).good());
}

TEST_F(ErrorLogFileTest, NamedReportLiesInTheExecutableFolder) {
  os::SetExecutableDirectoryOverride(vorntest::Widen(dir_.path()));
  CErrorLogFile::GenerateErrorLogFile(u"CheckDBReport.txt");
  // The override is needed only while the path is built. Resetting it before the write keeps it
  // from leaking into later tests, and the line still reaches the file already open.
  os::SetExecutableDirectoryOverride(u"");
  EXPECT_TRUE(CErrorLogFile::IsOpen());
  Write(nullptr, nullptr, nullptr, u"报告");
  CErrorLogFile::Close();
  EXPECT_EQ(ReadFile(dir_.file("CheckDBReport.txt")), U8(u"报告\n"));
}

TEST_F(ErrorLogFileTest, UnopenablePathsFailWithoutWriting) {
  // The parent folders do not exist and are not created.
  CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(dir_.file("missing/dir/r.txt")).c_str());
  EXPECT_FALSE(CErrorLogFile::IsOpen());
  EXPECT_TRUE(CErrorLogFile::IsFailed());
  // A name of 300 characters is over the 255 that common file systems allow.
  const std::u16string tooLong = vorntest::Widen(dir_.path()) + u"/" + std::u16string(300, u'a');
  CErrorLogFile::GenerateLocalErrorLogFile(tooLong.c_str());
  EXPECT_FALSE(CErrorLogFile::IsOpen());
  EXPECT_TRUE(CErrorLogFile::IsFailed());
  Write(nullptr, nullptr, nullptr, u"无处可写");
  // A successful open clears the failure left by the earlier attempts.
  Open();
  EXPECT_FALSE(CErrorLogFile::IsFailed());
}

TEST_F(ErrorLogFileTest, ThreadsNeverInterleaveInsideALine) {
  Open();
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Each thread repeats one character 200 times, so a line torn or mixed with another matches none
  // of the four texts.
  const std::u16string texts[kThreads] = {std::u16string(200, u'甲'), std::u16string(200, u'乙'),
                                          std::u16string(200, u'丙'), std::u16string(200, u'丁')};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        WString text = texts[t];
        CErrorLogFile::WriteLog(nullptr, nullptr, nullptr, text);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  CErrorLogFile::Close();
  std::istringstream in(Report());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    bool whole = false;
    for (const std::u16string& t : texts) whole = whole || line == U8(t);
    ASSERT_TRUE(whole) << "line " << count;
  }
  // 4 * 300 = 1200: this catches lines lost as a whole, which the comparison above cannot see.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
