/*
 * Checks the lines an error log writes: the known context (database, table, field, record
 * addresses) in a fixed order, then the message. Each test points the shared logger at a file in
 * its own temporary folder, logs through it and compares the file's bytes with the expected text
 * in UTF-8. Further tests cover missing context, changing and reopening the path, a path that
 * can't be opened, and many threads writing at once.
 */
#include "platform/utilon/errorreportlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/text.h"
#include "tests/testutil/tempdir.h"

namespace {

// Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string U8(std::u16string_view s) { return os::Utf16ToUtf8Lossy(s); }

// Each test logs into a file of its own and puts the default back after.
class UtilonErrorReportLog : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("errors.log");
    log_ = CErrorReportLog::GetInstance();
    log_->SetLogFilePath(vorntest::Widen(path_));
  }
  // Runs before dir_ is destroyed, so the logger has been pointed away from the file before its
  // folder goes.
  void TearDown() override { log_->SetLogFilePath(u""); }
  // Reads while the log may still be open, so the tests rely on each line having reached the file
  // when its call returns.
  std::string Logged() { return ReadFile(path_); }

  vorntest::TempDir dir_;
  std::string path_;
  CErrorReportLog* log_ = nullptr;
};

TEST_F(UtilonErrorReportLog, EveryKindOfLineAsWritten) {
  EXPECT_TRUE(log_->SetDBErrorIntoFile(u"库A", u"新建失败！\n", 0));
  EXPECT_TRUE(log_->SetTableErrorIntoFile(u"库A", u"Wall", 3, 120, 64, u"记录地址错误\n", 0));
  // With both page and offset set to kNoRecordAddress the line has no record part at all.
  EXPECT_TRUE(log_->SetTableErrorIntoFile(u"库A", u"Wall", 3, kNoRecordAddress, kNoRecordAddress,
                                          u"存在还未被释放的记录\n", 1));
  // This message has no line end of its own and gets one; the messages above that already end in
  // one get no second.
  EXPECT_TRUE(log_->SetTableWithTwoRecsErrorIntoFile(u"库A", u"Wall", 3, 1, 16, 2, 32,
                                                     u"行号调整错误", 1));
  EXPECT_TRUE(log_->SetFieldErrorIntoFile(u"库A", u"Wall", 3, u"Height", 2, u"该字段索引不合法，获取失败！\n", 0));
  EXPECT_TRUE(log_->SetCellErrorIntoFile(u"库A", u"Wall", 3, u"Height", 2, 120, 64,
                                         u"索引不能重复！\n", 0));
  // The last argument of the calls, 0 or 1, leaves no trace in the text.
  const std::u16string expected =
      u"数据库为库A,新建失败！\n"
      u"数据库为库A,表为Wall,Index=3,记录Page=120,offset=64,记录地址错误\n"
      u"数据库为库A,表为Wall,Index=3,存在还未被释放的记录\n"
      u"数据库为库A,表为Wall,Index=3,记录Page=1,offset=16,记录Page=2,offset=32,行号调整错误\n"
      u"数据库为库A,表为Wall,Index=3,字段为Height,Index=2,该字段索引不合法，获取失败！\n"
      u"数据库为库A,表为Wall,Index=3,字段为Height,Index=2,记录Page=120,offset=64,索引不能重复！\n";
  EXPECT_EQ(Logged(), U8(expected));
}

TEST_F(UtilonErrorReportLog, MissingContextAndEmptyMessages) {
  // No database name, no table name, negative index, no field name.
  EXPECT_TRUE(log_->SetDBErrorIntoFile(nullptr, u"数据库名称获取失败！", 1));
  EXPECT_TRUE(log_->SetDBErrorIntoFile(u"", u"x", 0));
  // A missing table name keeps its label with nothing after it, and the index -1 is printed as it
  // is. A missing database name, in contrast, drops its whole part.
  EXPECT_TRUE(log_->SetTableErrorIntoFile(u"d", nullptr, -1, kNoRecordAddress, kNoRecordAddress,
                                          u"该表索引不合法，获取失败！\n", 0));
  EXPECT_TRUE(log_->SetFieldErrorIntoFile(u"d", u"T", 0, nullptr, 9, u"m\n", 0));
  // A page of -2147483647 with another offset is a real address part.
  EXPECT_TRUE(log_->SetTableErrorIntoFile(nullptr, u"T", 0, kNoRecordAddress, 16, u"m", 0));
  // An empty or absent message writes nothing, whatever the context.
  EXPECT_FALSE(log_->SetCellErrorIntoFile(u"d", u"T", 1, u"F", 2, 3, 4, u"", 0));
  EXPECT_FALSE(log_->SetDBErrorIntoFile(u"d", nullptr, 0));
  // Seven calls give five lines: the two without a message don't even leave their context behind.
  const std::u16string expected =
      u"数据库名称获取失败！\n"
      u"x\n"
      u"数据库为d,表为,Index=-1,该表索引不合法，获取失败！\n"
      u"数据库为d,表为T,Index=0,字段为,Index=9,m\n"
      u"表为T,Index=0,记录Page=-2147483647,offset=16,m\n";
  EXPECT_EQ(Logged(), U8(expected));
}

TEST_F(UtilonErrorReportLog, PathOverrideOpensAfreshAndReopenAppends) {
  {
    // The inner block closes this stream, so the old bytes are on disk before the logger opens the
    // file.
    std::ofstream old(path_, std::ios::binary);
    old << "stale content\n";
  }
  log_->SetLogFilePath(vorntest::Widen(path_));
  log_->WriteLine(u"one");
  EXPECT_EQ(Logged(), "one\n");  // the first open empties the file
  log_->Close();
  log_->WriteLine(u"two\n");
  EXPECT_EQ(Logged(), "one\ntwo\n");  // reopening the same path appends
  EXPECT_EQ(log_->GetLogFilePath(), vorntest::Widen(path_));

  std::string second = dir_.file("second.log");
  log_->SetLogFilePath(vorntest::Widen(second));
  log_->SetDBErrorIntoFile(u"d", u"three", 0);
  EXPECT_EQ(ReadFile(second), U8(u"数据库为d,three\n"));
  EXPECT_EQ(Logged(), "one\ntwo\n");
}

TEST_F(UtilonErrorReportLog, DefaultFileLiesInTheExecutableFolder) {
  log_->SetLogFilePath(u"");
  std::u16string path = log_->GetLogFilePath();
  const std::u16string name = CErrorReportLog::kFileName;
  // At least one character must come before the name, so a bare file name would not pass.
  ASSERT_GE(path.size(), name.size() + 1);
  EXPECT_EQ(path.substr(path.size() - name.size()), name);
  EXPECT_EQ(name, u"VORNErrorReport.log");
}

TEST_F(UtilonErrorReportLog, UnwritablePathLosesLinesSilently) {
  // The parent folders don't exist, so the file can't be created; the call reports this by
  // returning false.
  log_->SetLogFilePath(vorntest::Widen(dir_.file("no/such/folder/x.log")));
  EXPECT_FALSE(log_->SetDBErrorIntoFile(u"d", u"lost", 0));
}

TEST_F(UtilonErrorReportLog, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([this, t] {
      std::u16string name = u"T" + vorntest::Widen(std::to_string(t));
      for (int i = 0; i < kLines; ++i) log_->SetTableErrorIntoFile(u"d", name.c_str(), t, i, 16, u"并发\n", 0);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Logged());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    // Together with the tail check and the count of 8 * 200 = 1600, it catches lines that were
    // mixed, cut or lost.
    EXPECT_EQ(line.rfind(U8(u"数据库为d,表为T"), 0), 0u) << line;
    EXPECT_NE(line.find(U8(u",offset=16,并发")), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
