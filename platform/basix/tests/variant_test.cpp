/*
 * Checks CVariant both through its getters and through the raw 16-byte VariantStru view, whose
 * layout, type numbers and pointers are pinned here. Numbers are held in the view itself, counted
 * objects through a reference, and fixed-size values in the variant's own storage. The tests
 * follow each kind through setting, copying and replacement.
 */
#include "platform/basix/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "platform/basix/refptr.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"

namespace {

struct Box {
  double min[3], max[3];
};
struct Coord {
  double v[12];
};

TEST(BasixVariant, SixteenByteView) {
  // The sizes and offsets are checked at compile time, so a change to the view's layout stops the
  // build.
  static_assert(sizeof(VariantStru) == 16);
  static_assert(offsetof(VariantStru, value) == 0);
  static_assert(offsetof(VariantStru, type) == 8);
  static_assert(offsetof(VariantStru, isNull) == 12);
  CVariant v;
  EXPECT_TRUE(v.IsNull());
  EXPECT_NE(v.GetVariantStru().isNull, 0);
  EXPECT_EQ(v.GetVariantStru().type, 0);
}

TEST(BasixVariant, NumbersCarryTheirTypeInTheView) {
  CVariant v;
  v.SetInt(-7);
  EXPECT_EQ(v.GetVariantStru().type, 1);
  EXPECT_EQ(v.GetVariantStru().isNull, 0);
  // Only the low 32 bits belong to an int, so the upper half is masked off before comparing.
  EXPECT_EQ(static_cast<int32_t>(v.GetVariantStru().value.i64 & 0xffffffff), -7);
  v.SetDouble(2.5);
  EXPECT_EQ(v.GetVariantStru().type, 2);
  EXPECT_EQ(v.GetVariantStru().value.d, 2.5);
  v.SetInt64(int64_t{1} << 50);
  EXPECT_EQ(v.GetVariantStru().type, 14);
  EXPECT_EQ(v.GetVariantStru().value.i64, int64_t{1} << 50);
  // 1 << 50 has no bit set below bit 32, so the truncated value is 0.
  EXPECT_EQ(v.GetInt(), 0);  // low 32 bits
  v.SetBool(true);
  EXPECT_EQ(v.GetVariantStru().type, 15);
  EXPECT_EQ(v.GetVariantStru().value.i64 & 0xff, 1);
}

TEST(BasixVariant, ConversionsBetweenNumbers) {
  struct Case {
    int kind;  // 0 int, 1 int64, 2 double, 3 bool
    double in;
    int32_t asInt;
    int64_t asInt64;
    double asDouble;
    bool asBool;
  };
  // Worked cases: 5e9 keeps its low 32 bits as an int, 5000000000 - 4294967296 = 705032704; -2.75
  // truncates toward zero to -2; 0.5 is 0 as an integer but true as a bool; 1e30 is clamped to the
  // largest value of each integer type; and a negative number is false.
  const Case cases[] = {
      {0, -3, -3, -3, -3.0, false},         {1, 5e9, 705032704, 5000000000, 5e9, true},
      {2, -2.75, -2, -2, -2.75, false},     {2, 0.5, 0, 0, 0.5, true},
      {3, 1, 1, 1, 1.0, true},              {2, 1e30, INT32_MAX, INT64_MAX, 1e30, true},
  };
  for (const Case& c : cases) {
    CVariant v;
    if (c.kind == 0) v.SetInt(static_cast<int32_t>(c.in));
    if (c.kind == 1) v.SetInt64(static_cast<int64_t>(c.in));
    if (c.kind == 2) v.SetDouble(c.in);
    if (c.kind == 3) v.SetBool(c.in != 0);
    EXPECT_EQ(v.GetInt(), c.asInt) << c.in;
    EXPECT_EQ(v.GetInt64(), c.asInt64) << c.in;
    EXPECT_EQ(v.GetDouble(), c.asDouble) << c.in;
    EXPECT_EQ(v.GetBool(), c.asBool) << c.in;
  }
  CVariant nan;
  nan.SetDouble(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan.GetInt64(), 0);
  EXPECT_TRUE(std::isnan(nan.GetDouble()));
}

TEST(BasixVariant, CountedObjectsAreHeldAndSharedByCopies) {
  auto* s = new CString(u"值");
  // A new object has count 0. This reference keeps s alive after the variant lets go, and the
  // Unref at the end of the test gives it back.
  s->Ref();  // the caller's own reference
  CVariant v;
  v.SetDBValueRefPtr(s, CVariant::kMemo);
  EXPECT_EQ(s->RefCount(), 2);
  EXPECT_EQ(v.GetVariantStru().type, 3);
  EXPECT_EQ(static_cast<CString*>(v.GetVariantStru().value.ptr), s);
  EXPECT_EQ(v.GetObjectPtr<CString>(), s);
  {
    CVariant copy(v);
    EXPECT_EQ(s->RefCount(), 3);
    // Moving hands the reference over: the count stays 3 and the source becomes null.
    CVariant moved(std::move(copy));
    EXPECT_EQ(s->RefCount(), 3);
    EXPECT_TRUE(copy.IsNull());
  }
  EXPECT_EQ(s->RefCount(), 2);
  // The variant takes the new reference before dropping its old one, so the count returns to 2.
  v.SetDBValueRefPtr(s, CVariant::kMemo);  // the same object again
  EXPECT_EQ(s->RefCount(), 2);
  v.SetInt(1);
  EXPECT_EQ(s->RefCount(), 1);
  CRefPtr<CStream> stream(new CStream("abc", 3));
  v.SetDBValueRefPtr(stream.get(), CVariant::kStream);
  EXPECT_EQ(stream->RefCount(), 2);
  // Setting a null object makes the variant null and drops the stream it held.
  v.SetDBValueRefPtr(static_cast<CStream*>(nullptr), CVariant::kStream);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(stream->RefCount(), 1);
  s->Unref();
}

TEST(BasixVariant, OwnStorageValuesPointIntoTheVariant) {
  CVariant v;
  Box box{{1, 2, 3}, {4, 5, 6}};
  v.SetFixed(CVariant::kBox, box);
  EXPECT_EQ(v.GetType(), CVariant::GetDataTypeFromClassName("LocalBox"));
  const auto* seen = static_cast<const Box*>(v.GetVariantStru().value.ptr);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->max[2], 6);
  CVariant copy(v);
  const auto* copied = static_cast<const Box*>(copy.GetVariantStru().value.ptr);
  // A pointer shared with the original would dangle once the original is destroyed.
  EXPECT_NE(copied, seen);  // the copy points into its own storage
  EXPECT_EQ(copied->min[1], 2);
  // Replacing the original's value must leave the copy's bytes alone.
  v.SetInt(0);
  EXPECT_EQ(copied->min[0], 1);

  Coord coord{};
  for (int i = 0; i < 12; ++i) coord.v[i] = i * 0.5;
  // Replaces the box with a larger value, 12 doubles; the last one is 11 * 0.5 = 5.5.
  copy.SetFixed(CVariant::kCoord3d, coord);
  Coord back{};
  ASSERT_TRUE(copy.GetFixed(CVariant::kCoord3d, &back));
  EXPECT_EQ(back.v[11], 5.5);
  // The type must match the stored one: a coordinate system is not handed out as a box.
  EXPECT_FALSE(copy.GetFixed(CVariant::kBox, &box));

  CVariant address;
  address.SetFileAddress(FileAddress{5, 100});
  EXPECT_EQ(address.GetType(), 16);
  EXPECT_EQ(*static_cast<const FileAddress*>(address.GetVariantStru().value.ptr), (FileAddress{5, 100}));
  EXPECT_EQ(address.GetFileAddress(), (FileAddress{5, 100}));
  // A variant without a value yields the null address.
  EXPECT_TRUE(CVariant().GetFileAddress().IsNull());
}

TEST(BasixVariant, DataTypeFromClassName) {
  struct Case {
    const char* name;
    int32_t type;
  };
  // Names match exactly, including case, so "localbox" is unknown; unknown, empty and null names
  // all give -1.
  const Case cases[] = {{"LocalBox", 10}, {"FileAddress", 16}, {"LocalCoord3d", 21}, {"CString", 3},
                        {"CCurve2d", 4},  {"CBody", 9},        {"CStream", 13},      {"int", 1},
                        {"int64", 14},    {"bool", 15},        {"double", 2},        {"localbox", -1},
                        {"", -1},         {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(CVariant::GetDataTypeFromClassName(c.name), c.type) << (c.name ? c.name : "null");
}

}  // namespace
