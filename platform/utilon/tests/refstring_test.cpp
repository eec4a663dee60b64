/*
 * Tests CStringDM, the raw block of a UTF-16 string, and CString, which edits such a block whether
 * it owns it or was lent it. A block holds capacity, length, the units and a terminator, 2n + 10
 * bytes for n units. An edit that fits the capacity stays in the block, even a lent one, while one
 * that outgrows it moves the text to an owned block; the hooks tell the two apart.
 * CStringDM::SetData parses a copy and accepts odd addresses, which AttachData refuses.
 */
#include "platform/utilon/refstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/utilon/bytes.h"

namespace {

// A string that records its hooks, as a string bound to a stored item does.
class HookedString : public CString {
 public:
  using CString::CString;
  void BeginEdit() override { events += "B"; ++depth; }
  void EndEdit() override { events += "E"; --depth; }
  void AfterDataAddrChanged() override { events += "M"; }
  // False keeps the object alive when its last reference goes, true lets Unref delete it. The hook
  // writes through destroyed, so a test must set that pointer before the count can fall to 0.
  bool BeforeDestroy() override {
    *destroyed = true;
    return keep ? false : true;
  }
  std::string events;
  // Back at 0 after an edit, it shows that the begin and end hooks were paired.
  int depth = 0;
  bool keep = false;
  bool* destroyed = nullptr;
};

TEST(UtilonStringDM, BlockIsTwoNPlusTenWithTheDocumentedLayout) {
  for (int32_t n : {0, 1, 5, 127, 4000}) {
    std::u16string text(static_cast<size_t>(n), u'字');
    void* block = CStringDM::NewData(text.c_str(), n);
    ASSERT_EQ(CStringDM::DataSize(n), 2 * static_cast<size_t>(n) + 10);
    EXPECT_TRUE(CStringDM::CheckFormat(block, CStringDM::DataSize(n)));
    EXPECT_FALSE(CStringDM::CheckFormat(block, CStringDM::DataSize(n) - 1));
    EXPECT_EQ(utilon::Load<int32_t>(block, 0), n);  // capacity
    EXPECT_EQ(utilon::Load<int32_t>(block, 4), n);  // length
    auto* units = static_cast<const unsigned char*>(block) + 8;
    for (int32_t i = 0; i < n; ++i) {
      char16_t c;
      std::memcpy(&c, units + 2 * i, 2);
      ASSERT_EQ(c, u'字');
    }
    char16_t end;
    std::memcpy(&end, units + 2 * n, 2);
    EXPECT_EQ(end, 0);
    CStringDM::FreeData(block);
  }
  // Without a text the 3 is capacity only, and the length is 0.
  void* empty = CStringDM::NewData(3);
  EXPECT_EQ(utilon::Load<int32_t>(empty, 0), 3);
  EXPECT_EQ(utilon::Load<int32_t>(empty, 4), 0);
  CStringDM::FreeData(empty);
}

TEST(UtilonStringDM, RoundTripThroughBytes) {
  CString s(u"墙体 Wall 12");
  std::vector<unsigned char> bytes(static_cast<size_t>(s.StreamSize()));
  s.WriteToStream(bytes.data());
  // Two ideographs, four letters, two digits and two spaces are 10 units.
  EXPECT_EQ(bytes.size(), 2 * 10 + 10u);
  CStringDM dm;
  ASSERT_TRUE(dm.SetData(bytes.data(), bytes.size()));
  EXPECT_EQ(std::u16string(dm.GetText()), u"墙体 Wall 12");
  EXPECT_EQ(dm.GetLength(), 10);
  // Odd offsets in a file buffer are fine for the parsed copy.
  std::vector<unsigned char> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  CStringDM dm2;
  ASSERT_TRUE(dm2.SetData(shifted.data() + 1, bytes.size()));
  EXPECT_EQ(std::u16string(dm2.GetText()), u"墙体 Wall 12");
}

TEST(UtilonStringDM, MalformedBlocksAreRefused) {
  struct Case {
    int32_t capacity, length;
    size_t size;
    bool terminated;
  };
  // Each row breaks one rule. In the last, 2 * 0x7fffffff + 10 would wrap to 8 in 32 bits and seem
  // to fit into 64 bytes, so the size has to be computed in a wider type.
  const Case cases[] = {
      {-1, 0, 64, true},     // negative capacity
      {4, 5, 64, true},      // length above capacity
      {4, -1, 64, true},     // negative length
      {20, 2, 30, true},     // capacity beyond the buffer
      {4, 2, 18, false},     // no terminator at the length
      {0x7fffffff, 1, 64, true},
  };
  for (const Case& c : cases) {
    // The 0xAB filler is not zero, so a terminator exists only where it is written below.
    std::vector<unsigned char> b(std::max<size_t>(c.size, 64), 0xAB);
    std::memcpy(b.data(), &c.capacity, 4);
    std::memcpy(b.data() + 4, &c.length, 4);
    if (c.terminated && c.length >= 0 && 8 + 2 * static_cast<size_t>(c.length) + 2 <= b.size()) {
      std::memset(b.data() + 8 + 2 * c.length, 0, 2);
    }
    CStringDM dm;
    EXPECT_FALSE(dm.SetData(b.data(), c.size)) << c.capacity << " " << c.length;
    EXPECT_EQ(dm.GetLength(), 0);
    CString s(u"keep");
    EXPECT_FALSE(s.AttachData(b.data(), c.size, false));
    // A refused attach leaves the string's old text in place.
    EXPECT_EQ(s.View(), u"keep");
  }
  CStringDM dm;
  EXPECT_FALSE(dm.SetData(nullptr, 100));
  // The literal has only 2 bytes, so a size of 9, below the 10 of the smallest block, must be
  // refused before the header is read.
  EXPECT_FALSE(dm.SetData("x", 9));
}

TEST(UtilonString, TextLengthAndCopies) {
  CString empty;
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_EQ(empty.GetText()[0], 0);
  // A string without a block reports 0, not the 10 bytes of an empty block.
  EXPECT_EQ(empty.GetDataSize(), 0u);
  CString nul(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(nul.IsEmpty());
  CString s(u"abc");
  EXPECT_EQ(s.GetDataSize(), 16u);
  CString copy(s);
  EXPECT_EQ(copy, s);
  EXPECT_NE(copy.GetData(), s.GetData());
  copy.Append(u"d");
  EXPECT_EQ(s.View(), u"abc");
  EXPECT_EQ(copy.View(), u"abcd");
  s = copy;
  EXPECT_EQ(s.View(), u"abcd");
  s = s;
  EXPECT_EQ(s.View(), u"abcd");
  CString part(u"hello", 3);
  EXPECT_EQ(part.View(), u"hel");
}

TEST(UtilonString, EditsInsideTheCapacityStayInTheLentBlock) {
  void* block = CStringDM::NewData(u"abcdef", 6);
  HookedString s;
  ASSERT_TRUE(s.AttachData(block, CStringDM::DataSize(6), false));
  EXPECT_EQ(s.View(), u"abcdef");
  s.SetText(u"xyz");
  EXPECT_EQ(s.GetData(), block);
  // Three units fit the capacity of 6, so no move is reported.
  EXPECT_EQ(s.events, "BE");
  EXPECT_EQ(utilon::Load<int32_t>(block, 4), 3);
  CStringDM dm;
  ASSERT_TRUE(dm.SetData(block, CStringDM::DataSize(6)));
  EXPECT_EQ(std::u16string(dm.GetText()), u"xyz");

  // Outgrowing the block moves the text into an owned block and raises the
  // move hook inside the edit; the lent block is left alone.
  s.events.clear();
  s.Append(u"1234");
  // 3 + 4 = 7 units exceed the capacity of 6.
  EXPECT_EQ(s.events, "BME");
  EXPECT_EQ(s.depth, 0);
  EXPECT_NE(s.GetData(), block);
  EXPECT_TRUE(s.IsDataOwned());
  EXPECT_EQ(s.View(), u"xyz1234");
  EXPECT_EQ(std::u16string(dm.GetText()), u"xyz");

  // The owner of a lent block takes it back before the string goes.
  ASSERT_TRUE(s.AttachData(block, CStringDM::DataSize(6), false));
  EXPECT_EQ(s.DetachData(), block);
  EXPECT_TRUE(s.IsEmpty());
  CStringDM::FreeData(block);
}

TEST(UtilonString, AppendingItselfAndLongTexts) {
  CString s(u"ab");
  // The view points into the string's own block, which the append may replace, so the source must
  // survive that.
  for (int i = 0; i < 10; ++i) s.Append(s.View());
  EXPECT_EQ(s.GetLength(), 2 << 10);
  std::u16string model = u"ab";
  for (int i = 0; i < 10; ++i) model += model;
  EXPECT_EQ(s.View(), model);
  // The source overlaps the place it is written to: units 1 to 3 of the text move to the front.
  s.SetText(s.View().substr(1, 3));
  EXPECT_EQ(s.View(), u"bab");
  // The block may stay larger than the shorter text needs.
  EXPECT_GE(s.GetDataSize(), CStringDM::DataSize(3));
}

TEST(UtilonString, AttachMisalignedIsRefused) {
  alignas(4) unsigned char buf[32] = {};
  int32_t cap = 2, len = 1;
  std::memcpy(buf + 1, &cap, 4);
  std::memcpy(buf + 5, &len, 4);
  CString s;
  // The content is well formed (capacity 2, length 1, zeros after it), so only the misaligned
  // address can cause the refusal.
  EXPECT_FALSE(s.AttachData(buf + 1, 20, false));
  EXPECT_TRUE(s.AttachData(buf + 2, 0, false) == false);
}

TEST(UtilonString, CountingAndDestroyHook) {
  // A local of the test and not a member, so it can still be read after the string is deleted.
  bool destroyed = false;
  auto* s = new HookedString(u"x");
  s->destroyed = &destroyed;
  s->keep = true;
  EXPECT_EQ(s->Ref(), 1);
  EXPECT_EQ(s->Ref(), 2);
  EXPECT_EQ(s->Unref(), 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(s->Unref(), 0);
  EXPECT_TRUE(destroyed);  // kept alive by the hook: reusable
  EXPECT_EQ(s->Unref(), 0);  // no reference left: nothing happens
  s->Ref();
  EXPECT_EQ(s->UnrefNoDelete(), 0);
  s->keep = false;
  destroyed = false;
  s->Ref();
  s->Unref();  // now deleted by Unref
  EXPECT_TRUE(destroyed);
}

}  // namespace
