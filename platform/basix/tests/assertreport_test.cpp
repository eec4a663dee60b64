/*
 * Checks that an assertion line built by Assert::print_context is returned to the caller and also
 * written, as UTF-8 with a newline, to the file set on CErrorReportLog, and that CErrorException
 * keeps its message.
 */
#include "platform/basix/assertreport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/basix/errorexception.h"
#include "platform/os/text.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/errorreportlog.h"
#include "tests/testutil/tempdir.h"

namespace {

TEST(BasixAssertReport, ContextGoesToTheErrorReportLog) {
  vorntest::TempDir dir;
  CErrorReportLog* log = CErrorReportLog::GetInstance();
  log->SetLogFilePath(vorntest::Widen(dir.file("a.log")));
  std::u16string line = Assert::print_context("!\"没有实现\"", "vornbuiltinfuncs", 136);
  CScopedCfgValue noBreak(CFG_DEBUG_BREAK, 0);
  Assert::debug();  // item 4 clear: no trap
  // The log is reached through GetInstance, so the path is reset here rather than left pointing
  // into this test's temporary directory.
  log->SetLogFilePath(u"");
  EXPECT_EQ(line, u"Assertion failed: !\"没有实现\", vornbuiltinfuncs, line 136");
  std::ifstream in(dir.file("a.log"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), os::Utf16ToUtf8Lossy(line) + "\n");
}

TEST(BasixAssertReport, ErrorExceptionCarriesItsText) {
  try {
    throw CErrorException("CCompiler::GetWord error");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "CCompiler::GetWord error");
  }
  // A null message must read back as an empty string, not as a null pointer.
  CErrorException none(static_cast<const char*>(nullptr));
  EXPECT_STREQ(none.GetErrorMessage(), "");
}

}  // namespace
