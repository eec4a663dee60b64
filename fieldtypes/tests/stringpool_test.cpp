/*
 * Exercises a pool of reference-counted texts kept in numbered slots of one or more tables.
 * Callers hold a slot number, with -1 for no text, and hand it back to the pool to read, recount
 * or release the text. The tests go from slot reuse and the change flag to the two saved forms, in
 * memory and in a stream, and end with copies. Both saved forms must bring back the free slots as
 * well as the texts, since a slot number held elsewhere has to keep its meaning after a load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fieldtypes/stringpool.h"
#include "platform/pagestor/filestream.h"
#include "tests/testutil/tempdir.h"

namespace {

using qor::CStringHash;
using qor::CStringPool;

// Takes over the array that getString hands out and deletes it, so the pointer must not be used
// afterwards. Null becomes a marker text that a comparison can show.
std::u16string Take(char16_t* text) {
  if (text == nullptr) return u"<null>";
  std::u16string s(text);
  delete[] text;
  return s;
}

// The save gets no buffer size, so dataSize must cover every byte it writes. Saving also clears
// the pool's change flag, which one test relies on.
std::vector<unsigned char> MemoryForm(CStringPool& pool) {
  std::vector<unsigned char> form(static_cast<size_t>(pool.dataSize()));
  pool.saveToData(form.data());
  return form;
}

// Slots, counts and free slots of table 0, as "text:count" or "-".
std::vector<std::string> Slots(CStringPool& pool) {
  std::vector<std::string> out;
  CStringHash* t = pool.hash(0);
  for (int32_t i = 0; i < t->count(); ++i) {
    qor::CStringNode* n = t->node(i);
    if (n == nullptr) {
      out.push_back("-");
      continue;
    }
    std::string s;
    // Each character is cut to one byte, so this helper suits ASCII texts only.
    for (const char16_t* c = n->text; *c != 0; ++c) s.push_back(static_cast<char>(*c));
    out.push_back(s + ":" + std::to_string(n->refCount));
  }
  return out;
}

TEST(StringPool, CountsUsesAndReusesFreedSlotsOldestFirst) {
  CStringPool pool;
  int32_t abc = -2, again = -2;
  pool.add(abc, u"abc", 0);
  pool.add(again, u"abc", 0);
  EXPECT_EQ(abc, again);
  EXPECT_EQ(pool.hash(0)->node(abc)->refCount, 2);
  // The count falls from 2 to 1 and the text stays readable. The second release brings it to 0 and
  // empties the slot.
  pool.unRef(abc, 0);
  EXPECT_EQ(Take(pool.getString(abc, 0)), u"abc");
  pool.unRef(abc, 0);
  EXPECT_EQ(pool.hash(0)->node(abc), nullptr);

  std::vector<int32_t> ids(5);
  const char16_t* texts[] = {u"t0", u"t1", u"t2", u"t3", u"t4"};
  for (int i = 0; i < 5; ++i) pool.add(ids[static_cast<size_t>(i)], texts[i], 0);
  EXPECT_EQ(ids[0], abc) << "the freed slot first";
  // Slot 3 is freed before slot 1, so it is handed out first although 1 is lower. The third text
  // finds no free slot and extends the table from slots 0 to 4 with slot 5.
  pool.unRef(3, 0);
  pool.unRef(1, 0);
  int32_t first = -1, second = -1, third = -1;
  pool.add(first, u"new a", 0);
  pool.add(second, u"new b", 0);
  pool.add(third, u"new c", 0);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 5);

  // Starts at 7 so that the -1 must come from add itself. Empty and null texts both count as no
  // text and take no slot.
  int32_t none = 7;
  pool.add(none, u"", 0);
  EXPECT_EQ(none, -1);
  pool.add(none, nullptr, 0);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(pool.getString(-1, 0), nullptr);
  EXPECT_EQ(pool.length(-1, 0), 0);
  EXPECT_EQ(pool.length(first, 0), 5);
  EXPECT_EQ(pool.indexOf(u"new b", 0), 1);
  EXPECT_EQ(pool.indexOf(u"missing", 0), -1);
}

TEST(StringPool, SetStringKeepsTheSameTextAndReleasesBeforeAdding) {
  CStringPool pool;
  int32_t a = -1;
  pool.add(a, u"same", 0);
  int32_t out = -1;
  // The text already stands in the old slot, so the slot is kept and its count stays 1.
  pool.setString(out, u"same", a, 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(pool.hash(0)->node(a)->refCount, 1);
  // The only use of "same" goes first, so its slot is free for the new text.
  pool.setString(out, u"other", a, 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(Take(pool.getString(out, 0)), u"other");
  EXPECT_EQ(pool.indexOf(u"same", 0), -1);
  // One variable is both the old slot and the result here, and a null text leaves -1 in it.
  pool.setString(out, nullptr, out, 0);
  EXPECT_EQ(out, -1);
}

TEST(StringPool, ChangedFollowsAddSetAndUnrefButNotAddRef) {
  CStringPool pool;
  EXPECT_FALSE(pool.dataChanged());
  int32_t a = -1;
  pool.add(a, u"x", 0);
  EXPECT_TRUE(pool.dataChanged());
  // Called only for its side effect: the save resets the flag.
  MemoryForm(pool);
  EXPECT_FALSE(pool.dataChanged());
  pool.addRef(a, 0);
  EXPECT_FALSE(pool.dataChanged());
  EXPECT_EQ(pool.hash(0)->node(a)->refCount, 2);
  // The count drops from 2 to 1 and the slot stays in use, yet this already counts as a change.
  pool.unRef(a, 0);
  EXPECT_TRUE(pool.dataChanged());
}

TEST(StringPool, OutOfRangePositionsAndSlotsThrow) {
  CStringPool pool;
  int32_t slot = -1;
  // Passes only if the call throws out_of_range with exactly this message. ADD_FAILURE is reached
  // when the call returns normally.
  auto expectSubscript = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
  };
  // The number of tables is the first position past the last one.
  const int32_t bad = pool.hashCount();
  // The table position is checked even though slot -1 needs no lookup, unlike in addRef and unRef
  // below.
  expectSubscript([&] { pool.getString(-1, bad); });
  expectSubscript([&] { pool.add(slot, u"x", bad); });
  expectSubscript([&] { pool.setString(slot, u"x", -1, bad); });
  expectSubscript([&] { pool.indexOf(u"x", bad); });
  expectSubscript([&] { pool.hash(-1); });
  // Table 0 exists but has no slot 0, because the refused calls above stored nothing.
  expectSubscript([&] { pool.getString(0, 0); });
  expectSubscript([&] { pool.unRef(4, 0); });
  pool.addRef(-1, bad);  // -1 is no text: nothing is looked up
  pool.unRef(-1, bad);
}

TEST(StringPool, TheMemoryFormIsExactAndRoundTrips) {
  CStringPool pool;
  int32_t ab = -1;
  pool.add(ab, u"ab", 0);
  const std::vector<unsigned char> form = MemoryForm(pool);
  // Little-endian int32 values for one table, one slot, a use count of 1 and a length of 2, then
  // the UTF-16 text with its terminator: 16 + 6 = 22 bytes.
  const std::vector<unsigned char> expected = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                               2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};
  EXPECT_EQ(form, expected);

  CStringPool big;
  big.init(2);
  std::vector<int32_t> ids(4);
  const char16_t* texts[] = {u"one", u"two", u"three", u"four"};
  for (int i = 0; i < 4; ++i) big.add(ids[static_cast<size_t>(i)], texts[i], 0);
  // After these two calls "three" in slot 2 has two uses and slot 1 is free, so the form holds a
  // raised count and a gap.
  big.addRef(ids[2], 0);
  big.unRef(ids[1], 0);
  int32_t other = -1;
  // Each table numbers its own slots, so this text gets slot 0 of table 1.
  big.add(other, u"second table", 1);
  const std::vector<unsigned char> saved = MemoryForm(big);
  EXPECT_EQ(saved.size(), static_cast<size_t>(big.dataSize()));

  CStringPool loaded;
  ASSERT_TRUE(loaded.loadFromData(saved.data(), saved.size()));
  EXPECT_EQ(loaded.hashCount(), 2);
  EXPECT_EQ(Slots(loaded), (std::vector<std::string>{"one:1", "-", "three:2", "four:1"}));
  EXPECT_EQ(Take(loaded.getString(0, 1)), u"second table");
  int32_t reused = -1;
  // Slot 1 is the only gap, so it is filled before a slot 4 would be added.
  loaded.add(reused, u"fresh", 0);
  EXPECT_EQ(reused, 1) << "free slots survive the load";
  EXPECT_EQ(loaded.indexOf(u"four", 0), 3);
}

TEST(StringPool, ABoundedLoadRefusesDamagedFormsAndKeepsThePool) {
  CStringPool pool;
  int32_t a = -1;
  pool.add(a, u"abc", 0);
  const std::vector<unsigned char> good = MemoryForm(pool);
  CStringPool target;
  int32_t kept = -1;
  target.add(kept, u"kept", 0);
  // Overwrites one int32 in a copy, leaving the good form intact for the next case. The header
  // words lie at offsets 0, 4, 8 and 12, with the text from 16.
  auto damaged = [&](size_t at, int32_t value) {
    std::vector<unsigned char> bad = good;
    std::memcpy(bad.data() + at, &value, 4);
    return bad;
  };
  const std::vector<std::vector<unsigned char>> cases = {
      std::vector<unsigned char>(good.begin(), good.end() - 1),  // cut short
      damaged(0, 1 << 28),                                       // table count
      damaged(4, 1 << 28),                                       // slot count
      damaged(8, -3),                                            // count
      damaged(12, 1 << 29),                                      // text length
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<unsigned char> exact = cases[i];
    EXPECT_FALSE(target.loadFromData(exact.data(), exact.size()));
    // A refused load must leave the old contents in place, which is also why one target can serve
    // all the cases.
    EXPECT_EQ(Slots(target), std::vector<std::string>{"kept:1"});
  }
  // The same text in two slots.
  CStringPool twice;
  int32_t x = -1, y = -1;
  twice.add(x, u"aa", 0);
  twice.add(y, u"bb", 0);
  std::vector<unsigned char> dup = MemoryForm(twice);
  // The form ends with "bb" and its terminator, so the two letters stand 6 and 4 bytes before the
  // end. Changing both turns the second text into "aa".
  dup[dup.size() - 4] = 'a';
  dup[dup.size() - 6] = 'a';
  EXPECT_FALSE(target.loadFromData(dup.data(), dup.size()));
}

TEST(StringPool, TheStreamFormRoundTripsThroughAFile) {
  vorntest::TempDir dir;
  const std::u16string path = dir.wfile("pool.bin");
  CStringPool pool;
  pool.init(2);
  int32_t a = -1, b = -1, c = -1;
  pool.add(a, u"alpha", 0);
  pool.add(b, u"beta", 0);
  pool.add(c, u"gamma", 1);
  pool.unRef(a, 0);
  {
    CFileStream out;
    ASSERT_TRUE(out.New(path.c_str()));
    ASSERT_TRUE(pool.saveToStream(out));
    EXPECT_FALSE(pool.dataChanged());
    // Closed before the same path is opened again for reading.
    ASSERT_TRUE(out.Close());
  }
  CStringPool loaded;
  CFileStream in;
  ASSERT_TRUE(in.Open(path.c_str()));
  ASSERT_TRUE(loaded.loadFromStream(in));
  EXPECT_EQ(Slots(loaded), (std::vector<std::string>{"-", "beta:1"}));
  EXPECT_EQ(Take(loaded.getString(0, 1)), u"gamma");
  int32_t next = -1;
  // The slot freed before the save is still free after the load, so the new text gets 0 and not 2.
  loaded.add(next, u"delta", 0);
  EXPECT_EQ(next, 0);
}

TEST(StringPool, CopiesAreDeep) {
  auto source = std::make_unique<CStringPool>();
  int32_t a = -1;
  source->add(a, u"shared?", 0);
  CStringPool copy(*source);
  CStringPool assigned;
  assigned = *source;
  // The source is released and destroyed before the copies are read, so a copy that shared its
  // nodes would fail here.
  source->unRef(a, 0);
  source.reset();
  EXPECT_EQ(Take(copy.getString(a, 0)), u"shared?");
  EXPECT_EQ(Take(assigned.getString(a, 0)), u"shared?");
  // The two copies are independent of each other as well: emptying one leaves the other's text and
  // slot.
  copy.unRef(a, 0);
  EXPECT_EQ(copy.indexOf(u"shared?", 0), -1);
  EXPECT_EQ(assigned.indexOf(u"shared?", 0), a);
}

}  // namespace
