/*
 * Implements a tagged value that keeps its type, null flag and eight-byte value in stru_. Numbers
 * sit directly in stru_; a counted object is kept alive by the reference in object_; a fixed-size
 * value lies in storage_, with stru_ pointing at it. Each setter clears the old value before
 * storing the new one, and copying and moving both go through CopyFrom, which re-points such
 * internal pointers. The numeric getters convert from the stored type.
 */
#include "platform/basix/variant.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct ClassType {
  const char* name;
  int32_t type;
};

constexpr ClassType kClassTypes[] = {
    {"int", CVariant::kInt},           {"double", CVariant::kDouble},
    {"int64", CVariant::kInt64},       {"bool", CVariant::kBool},
    {"CString", CVariant::kMemo},      {"CCurve2d", CVariant::kCurve2d},
    {"CCurve3d", CVariant::kCurve3d},  {"CSurface", CVariant::kSurface},
    {"CCoedgeList", CVariant::kCoedgeList}, {"CPolygon", CVariant::kPolygon},
    {"CBody", CVariant::kBody},        {"CStream", CVariant::kStream},
    {"LocalBox", CVariant::kBox},      {"FileAddress", CVariant::kFileAddress},
    {"LocalCoord3d", CVariant::kCoord3d},
};

// Drops the fraction, clamps to the int64 range and turns NaN into 0. The checks come first
// because casting an out-of-range double or NaN is undefined behavior.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // This bound is 2^63. The largest int64, 2^63 - 1, has no exact double, so the comparison must
  // include equality.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int32_t CVariant::GetDataTypeFromClassName(const char* className) {
  if (className == nullptr) return -1;
  for (const ClassType& c : kClassTypes) {
    if (std::strcmp(c.name, className) == 0) return c.type;
  }
  return -1;
}

CVariant::CVariant() {
  std::memset(&stru_, 0, sizeof(stru_));
  std::memset(storage_, 0, sizeof(storage_));
  stru_.isNull = 1;
}

CVariant::CVariant(const CVariant& other) : CVariant() { CopyFrom(other); }

// A move is a copy followed by clearing the source, because bytes in storage_ cannot change owner.
// A held object's count rises by one and falls back.
CVariant::CVariant(CVariant&& other) noexcept : CVariant() {
  CopyFrom(other);
  other.Clear();
}

CVariant& CVariant::operator=(const CVariant& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

CVariant& CVariant::operator=(CVariant&& other) noexcept {
  if (this != &other) {
    CopyFrom(other);
    other.Clear();
  }
  return *this;
}

CVariant::~CVariant() { Release(); }

void CVariant::Release() {
  // The member is emptied before Unref, which may delete the object, so the variant no longer
  // refers to it at that point.
  const CRefCountedObject* held = object_;
  object_ = nullptr;
  if (held != nullptr) held->Unref();
}

// Resets to the null state. The bytes in storage_ stay, but nothing points at them any more.
void CVariant::Clear() {
  Release();
  std::memset(&stru_, 0, sizeof(stru_));
  stru_.isNull = 1;
  inStorage_ = false;
}

void CVariant::CopyFrom(const CVariant& other) {
  // Take the new reference before dropping the old one: both may be the
  // same object.
  if (other.object_ != nullptr) other.object_->Ref();
  Release();
  object_ = other.object_;
  stru_ = other.stru_;
  std::memcpy(storage_, other.storage_, sizeof(storage_));
  inStorage_ = other.inStorage_;
  // The copied pointer still refers to the other variant's storage_; without this line it would
  // dangle when that variant dies.
  if (inStorage_) stru_.value.ptr = storage_;
}

void CVariant::SetInt(int32_t v) {
  Clear();
  stru_.value.i64 = 0;
  stru_.value.i32 = v;
  stru_.type = kInt;
  stru_.isNull = 0;
}

void CVariant::SetDouble(double v) {
  Clear();
  stru_.value.d = v;
  stru_.type = kDouble;
  stru_.isNull = 0;
}

void CVariant::SetInt64(int64_t v) {
  Clear();
  stru_.value.i64 = v;
  stru_.type = kInt64;
  stru_.isNull = 0;
}

void CVariant::SetBool(bool v) {
  Clear();
  stru_.value.i64 = 0;
  stru_.value.b = v ? 1 : 0;
  stru_.type = kBool;
  stru_.isNull = 0;
}

// Stores ptr and keeps it valid through a reference on holder, which must not be null. The Ref
// comes before Clear because this variant may hold the only reference to the same object.
void CVariant::SetObject(const CRefCountedObject* holder, void* ptr, int32_t type) {
  holder->Ref();
  Clear();
  object_ = holder;
  stru_.value.ptr = ptr;
  stru_.type = type;
  stru_.isNull = 0;
}

// Copies size bytes, at most kStorageSize, and zero-fills the rest, so a shorter value leaves
// nothing of a longer predecessor.
void CVariant::SetStorage(int32_t type, const void* bytes, size_t size) {
  unsigned char copy[kStorageSize] = {};
  std::memcpy(copy, bytes, size);  // bytes may lie in this variant's storage
  Clear();
  std::memcpy(storage_, copy, sizeof(storage_));
  stru_.value.ptr = storage_;
  stru_.type = type;
  stru_.isNull = 0;
  inStorage_ = true;
}

// Objects, stored structures and null variants all read as 0.
int64_t CVariant::GetInt64() const {
  if (IsNull()) return 0;
  switch (stru_.type) {
    case kInt:
      return stru_.value.i32;
    case kBool:
      return stru_.value.b != 0 ? 1 : 0;
    case kInt64:
      return stru_.value.i64;
    case kDouble:
      return Truncate(stru_.value.d);
    default:
      return 0;
  }
}

// A double is clamped to the int32 range, so 1e30 gives INT32_MAX, while an int64 is cut to its
// low 32 bits, so 5000000000 gives 705032704.
int32_t CVariant::GetInt() const {
  if (!IsNull() && stru_.type == kDouble) {
    int64_t t = Truncate(stru_.value.d);
    if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (t < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
  }
  return static_cast<int32_t>(GetInt64());  // low 32 bits of an int64
}

double CVariant::GetDouble() const {
  if (!IsNull() && stru_.type == kDouble) return stru_.value.d;
  return static_cast<double>(GetInt64());
}

// True means greater than zero, so -3 is false. A double is tested directly because going through
// GetInt64 would turn 0.5 into 0.
bool CVariant::GetBool() const {
  if (!IsNull() && stru_.type == kDouble) return stru_.value.d > 0;
  return GetInt64() > 0;
}

FileAddress CVariant::GetFileAddress() const {
  // Starting from the null address gives a variant without a value a defined result.
  FileAddress a = kNullFileAddress;
  GetFixed(kFileAddress, &a);
  return a;
}
