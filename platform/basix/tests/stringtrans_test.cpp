#include "platform/basix/stringtrans.h"

#include <gtest/gtest.h>

namespace {

TEST(BasixStringTrans, AnsiIsCodePage936) {
  // "中文" in GBK.
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  EXPECT_EQ(YStdStringTrans::AnsiToUnicode(gbk), u"中文");
  EXPECT_EQ(YStdStringTrans::WstringToString(u"中文"), gbk);
  EXPECT_EQ(YStdStringTrans::WstringToString(u"Box3d=[(1 2 3)]"), "Box3d=[(1 2 3)]");
  EXPECT_EQ(YStdStringTrans::AnsiToUnicode("Wall"), u"Wall");
}

TEST(BasixStringTrans, RoundTripOfTypicalMessages) {
  const std::u16string texts[] = {u"表为Wall,Index=3,", u"字段几何体操作", u"", u"abc 123"};
  for (const auto& t : texts) {
    EXPECT_EQ(YStdStringTrans::AnsiToUnicode(YStdStringTrans::WstringToString(t)), t);
  }
}

TEST(BasixStringTrans, UnconvertibleTextIsReplaced) {
  // An emoji has no GBK form; an unpaired surrogate is malformed.
  EXPECT_EQ(YStdStringTrans::WstringToString(u"a\xD83D\xDE00" u"b"), "a?b");
  EXPECT_EQ(YStdStringTrans::WstringToString(u"x\xD800y"), "x?y");
  // A lone lead byte, and one with an invalid trail byte.
  EXPECT_EQ(YStdStringTrans::AnsiToUnicode(std::string("a\xD6", 2)), u"a\xFFFD");
  EXPECT_EQ(YStdStringTrans::AnsiToUnicode(std::string("\xD6\xD0\xFF", 3)), u"中\xFFFD");
  EXPECT_EQ(YStdStringTrans::AnsiToUnicode(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(YStdStringTrans::WstringToString(static_cast<const char16_t*>(nullptr)), "");
}

}  // namespace
