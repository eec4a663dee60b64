/*
 * Pins down, with fixed numbers, how a sequence of pushed values becomes one double. Integers and
 * texts go into a hash that depends on their order; floats and doubles leave the hash alone and
 * add to weighted sums, which then scale it. The comparisons are exact, so a change in the hash,
 * the weights or the order of the arithmetic shows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "fieldtypes/datasignature.h"

namespace {

using qor::DataSignature;

TEST(DataSignature, IntegersAndTextsFeedAPositionedHash) {
  struct Case {
    const char* name;
    void (*push)(DataSignature&);
    uint32_t hash;
  } cases[] = {
      {"int 1", [](DataSignature& s) { s.Push(int32_t{1}); }, 3100409031u},
      {"abc by length", [](DataSignature& s) { s.Push("abc", 3); }, 1175025141u},
      {"abc terminated", [](DataSignature& s) { s.Push("abc"); }, 1175025141u},
      {"1 then 2", [](DataSignature& s) { s.Push(int32_t{1}); s.Push(int32_t{2}); }, 463954069u},
      {"2 then 1", [](DataSignature& s) { s.Push(int32_t{2}); s.Push(int32_t{1}); }, 140787150u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSignature s;
    c.push(s);
    EXPECT_EQ(s.Hash(), c.hash);
    EXPECT_EQ(s.GetSignature(), static_cast<double>(c.hash));
  }
  // Wide texts hash their two bytes per character, terminated or not.
  DataSignature byLength, terminated, narrow;
  byLength.Push(u"ab", 2);
  terminated.Push(u"ab");
  // The bytes of u"ab" with the low byte of each character first. The length must be given,
  // because the text itself holds zero bytes.
  narrow.Push("a\0b\0", 4);
  EXPECT_EQ(byLength.Hash(), terminated.Hash());
  EXPECT_EQ(byLength.Hash(), narrow.Hash());
  // An empty text still moves the hash: its position counts.
  DataSignature empty;
  empty.Push("");
  EXPECT_NE(empty.Hash(), 0u);
  EXPECT_EQ(empty.Count(), 1);
}

TEST(DataSignature, RealsAreWeightedByTheirCommonOrder) {
  EXPECT_EQ(DataSignature::Weight(0), 0.6519829203662568);
  EXPECT_EQ(DataSignature::Weight(1), 1.3687159337238484);
  EXPECT_EQ(DataSignature::Weight(2), 1.8420485392364545);

  DataSignature fresh;
  EXPECT_EQ(fresh.GetSignature(), 0.0);
  EXPECT_EQ(fresh.GetDeviation(), 0.0);

  DataSignature zero;
  zero.Push(int32_t{1});
  zero.Push(0.0);
  EXPECT_EQ(zero.Hash(), 3100409031u) << "reals leave the hash alone";
  // The weighted sum is 0 here and multiplying by it would lose the hash, so the hash itself is
  // the signature.
  EXPECT_EQ(zero.GetSignature(), 3100409031.0);

  // A double then a float: the float takes the second weight.
  DataSignature mixed;
  mixed.Push(int32_t{1});
  mixed.Push(2.0);
  mixed.Push(3.0f);
  EXPECT_EQ(mixed.Count(), 3);
  EXPECT_EQ(mixed.RealCount(), 2);
  EXPECT_EQ(mixed.FloatCount(), 1);
  const double h = 3100409031.0;
  const double doubleSum = 2.0 * DataSignature::Weight(0);
  const double floatSum = 3.0 * DataSignature::Weight(1);
  EXPECT_EQ(mixed.GetSignature(), (floatSum * std::ldexp(1.0, -16) + doubleSum) * h);
  // 2^-23 and 2^-52 are the machine epsilons of float and double, used when no tolerances are
  // passed.
  EXPECT_EQ(mixed.GetDeviation(),
            (floatSum * std::ldexp(1.0, -16) * std::ldexp(1.0, -23) + doubleSum * std::ldexp(1.0, -52)) * h);
  EXPECT_EQ(mixed.GetDeviation(1e-9, 1e-5), (floatSum * std::ldexp(1.0, -16) * 1e-5 + 1e-9 * doubleSum) * h);

  // The absolute sums add |sum| after every push.
  DataSignature swing;
  swing.Push(int32_t{1});
  swing.Push(1.0);
  swing.Push(-1.0);
  const double s1 = DataSignature::Weight(0);
  const double s2 = s1 - DataSignature::Weight(1);
  // The running sum is 0.652 and then 0.652 - 1.369 = -0.717, so the absolute values add up to
  // 1.369. A float tolerance of 0 leaves just the double part.
  EXPECT_EQ(swing.GetDeviation(1.0, 0.0), (std::fabs(s1) + std::fabs(s2)) * h);
}

}  // namespace
