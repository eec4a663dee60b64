/*
 * Checks that the linked library reports a version text with two dots and that its wide strings
 * count UTF-16 code units.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vorn/vorndef.h"

TEST(Library, ReportsItsVersion) {
  const char* v = qor::VersionText();
  ASSERT_NE(v, nullptr);
  // major.minor.patch
  int dots = 0;
  for (const char* p = v; *p; ++p) dots += (*p == '.');
  EXPECT_EQ(dots, 2);
}

TEST(Library, WideCharacterIsUtf16) {
  static_assert(sizeof(qor::WChar) == 2);
  qor::WString s = u"\u6570\u636e";
  EXPECT_EQ(s.size(), 2u);
}
