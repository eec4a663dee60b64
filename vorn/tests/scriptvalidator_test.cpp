// Which characters and texts pass as script: the accepted and refused
// characters at the edges of each range, blanks, and the comment rules.
#include <gtest/gtest.h>

#include <string>

#include "vorn/scriptvalidator.h"

namespace {

using qor::IsValidScriptChar;
using qor::IsValidScriptText;

TEST(ScriptValidator, CharactersOutsideAscii) {
  struct Case {
    char16_t c;
    bool valid;
  } cases[] = {
      {0x4E00, true},  {0x9FA5, true},  {0x9FA6, false}, {0x4DFF, false},
      {0x2190, true},  {0x2199, true},  {0x219A, false},
      {0xFF01, true},  {0xFF08, true},  {0xFF09, true},  {0xFF1D, false}, {0xFF10, false},
      {0x2018, true},  {0x2019, false}, {0x201C, true},  {0x3011, true},  {0x3012, false},
      {0x00B7, true},  {0x00D7, true},  {0x00FC, false},
      // ASCII is the text rule's business, not the character rule's.
      {u'a', false},   {u'\t', false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidScriptChar(c.c), c.valid) << std::hex << int(c.c);
}

TEST(ScriptValidator, Texts) {
  struct Case {
    std::u16string text;
    bool valid;
  } cases[] = {
      {u"", true},
      {u" \t\r\n", true},
      {u"a\tb", true},
      {u"a\fb", false},
      {u"a\x7F", false},
      {u"x = 1; // ü to the end", true},
      {u"// ü\nü", false},
      {u"/*ü*/ab", true},
      {u"ab/*ü*/", true},
      {u"ü", false},
      {u"/*/", false},
      {u"/* open", false},
      {u"/**/", true},
      {u"墙（高）", true},
      {u"a＝b", false},
      {u"‘引’", false},
      {u"‘引“”", true},
      {u"\u9FA6", false},
      {u"\u4E00", true},
      // A line comment, then a block comment, then more comments.
      {u"//a\n/*b*/ //c\n/*d*/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidScriptText(c.text.c_str()), c.valid)
        << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_TRUE(IsValidScriptText(nullptr));
}

}  // namespace
