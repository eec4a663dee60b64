// The text hash that keys per-cell scripts and the encodings of a cell's
// script ID.
#include <gtest/gtest.h>

#include <string>

#include "field/cellscripts.h"

namespace {

using namespace qor;

TEST(CellScripts, TextHashWeighsEachUnitByItsPosition) {
  const std::u16string longText(70000, u'\uFFFF');  // products beyond 2^31 wrap as in 32 bits
  int64_t wrapped = 0;
  for (uint32_t i = 0; i < longText.size(); ++i) {
    wrapped += static_cast<int32_t>((i + 1u) * 0xFFFFu);
  }
  struct Case {
    const WChar* text;
    int64_t hash;
  } cases[] = {
      {u"ab", 1 * 97 + 2 * 98},
      {u"ba", 1 * 98 + 2 * 97},
      {u"", 0},
      {nullptr, 0},
      {longText.c_str(), wrapped & INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(CalcScriptHash(c.text), c.hash);
  EXPECT_GE(CalcScriptHash(longText.c_str()), 0);
}

TEST(CellScripts, ScriptIDsMoveBetweenCleanAndDirtyForms) {
  struct Case {
    int32_t clean, dirty;
  } cases[] = {{5, -7}, {0, -2}, {-1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(CalcDirtyScriptID(c.clean), c.dirty);
    EXPECT_EQ(CalcCleanScriptID(c.dirty), c.clean);
    EXPECT_EQ(CalcCleanScriptID(c.clean), c.clean);  // a clean ID stays
  }
  EXPECT_EQ(CalcDirtyScriptID(-7), -7);  // a dirty ID stays
}

}  // namespace
