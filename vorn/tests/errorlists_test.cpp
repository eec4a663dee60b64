/*
 * Checks that the two error lists cap their length and own the heap texts passed to Add. Each test
 * fills a list, then clears, copies, assigns or destroys one and reads the entries left in
 * another. Differing text pointers show that a copy duplicated the text instead of sharing it.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn/vorndef.h"

using qor::CCompilerErrorList;
using qor::CDBEditErrorList;
using qor::DuplicateWideString;

namespace {

qor::WChar* Text(const std::u16string& s) { return DuplicateWideString(s.c_str()); }

// Decimal digits are ASCII, so widening each char gives valid UTF-16.
std::u16string Num(int i) {
  std::string n = std::to_string(i);
  return std::u16string(n.begin(), n.end());
}

}  // namespace

TEST(DuplicateWideString, CopiesTextWithTerminator) {
  qor::WChar* copy = DuplicateWideString(u"数据库");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"数据库");
  delete[] copy;
  EXPECT_EQ(DuplicateWideString(nullptr), nullptr);
}

TEST(EditErrorList, KeepsAtMost1001AndDropsTheRest) {
  CDBEditErrorList list;
  // The last call passes "1001" to a list already holding entries 0 to 1000.
  for (int i = 0; i < 1002; ++i) list.Add(qor::DBEDITERROR_DUPLICATE, Text(Num(i)));
  ASSERT_EQ(list.Count(), 1001);
  EXPECT_EQ(std::u16string(list.GetError(0)->text), u"0");
  EXPECT_EQ(std::u16string(list.GetError(1000)->text), u"1000");
  // The 1002nd text was freed at once (the sanitizer build sees a leak otherwise).
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.Add(qor::DBEDITERROR_NULL, Text(u"x"));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetError(0)->kind, qor::DBEDITERROR_NULL);
}

TEST(EditErrorList, CopiesOwnTheirTexts) {
  CDBEditErrorList source;
  source.Add(qor::DBEDITERROR_GENERAL, Text(u"脚本错误"));
  source.Add(qor::DBEDITERROR_NULL, Text(u"空值"));
  {
    CDBEditErrorList copy(source);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_NE(copy.GetError(0)->text, source.GetError(0)->text);
    // Must leave the source's texts intact; the final checks read them.
    copy.Clear();
  }
  CDBEditErrorList assigned;
  assigned.Add(qor::DBEDITERROR_DUPLICATE, Text(u"old"));
  assigned = source;
  ASSERT_EQ(assigned.Count(), 2);
  EXPECT_EQ(assigned.GetError(1)->kind, qor::DBEDITERROR_NULL);
  // Self-assignment must not free the texts before they are read again.
  assigned = assigned;
  EXPECT_EQ(std::u16string(assigned.GetError(0)->text), u"脚本错误");
  EXPECT_EQ(std::u16string(source.GetError(0)->text), u"脚本错误");
  EXPECT_EQ(std::u16string(source.GetError(1)->text), u"空值");
}

TEST(CompilerErrorList, EleventhErrorIsRefused) {
  CCompilerErrorList list;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(list.Add(i, Text(Num(i))));
  EXPECT_FALSE(list.Add(99, Text(u"eleventh")));
  ASSERT_EQ(list.Count(), 10);
  // Positions run 0 to 9, so 99 here would mean the refused error overwrote the last one.
  EXPECT_EQ(list.GetError(9)->position, 9);
  EXPECT_EQ(std::u16string(list.GetError(9)->text), u"9");
}

TEST(CompilerErrorList, AssignmentReplacesAndDuplicates) {
  CCompilerErrorList three;
  for (int i = 0; i < 3; ++i) three.Add(i * 10, Text(u"t" + Num(i)));
  auto five = std::make_unique<CCompilerErrorList>();
  // Position -1 and two surplus entries make anything left over after the assignment visible.
  for (int i = 0; i < 5; ++i) five->Add(-1, Text(u"f" + Num(i)));
  *five = three;
  ASSERT_EQ(five->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(five->GetError(i)->position, i * 10);
    EXPECT_NE(five->GetError(i)->text, three.GetError(i)->text);
  }
  CCompilerErrorList copy(*five);
  // Destroys the middle list of three, five, copy; both others must still read "t2".
  five.reset();
  EXPECT_EQ(std::u16string(three.GetError(2)->text), u"t2");
  EXPECT_EQ(std::u16string(copy.GetError(2)->text), u"t2");
}
