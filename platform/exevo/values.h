// Plain value types carried by execution nodes, and the counted-object handle.
//
// The geometry and text classes of the higher layers are not visible here, so
// the nodes work on these plain structures (the same byte layout as the script
// language's built-in structured types) and on objects seen through the small
// exevo::IObject interface. A later layer plugs its own classes in by deriving
// from IObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/utilon/bytes.h"  // frame memory is only 4-byte aligned
#include "platform/utilon/fileaddress.h"

namespace exevo {

struct Vec2d {
  double x = 0, y = 0;
};
struct Vec3d {
  double x = 0, y = 0, z = 0;
};
struct Box3d {
  Vec3d minPt, maxPt;
};
struct Coord3d {
  Vec3d origin, x, y, z;
};
static_assert(sizeof(Vec2d) == 16, "vector2d takes 16 bytes in a frame");
static_assert(sizeof(Vec3d) == 24, "vector3d takes 24 bytes in a frame");
static_assert(sizeof(Box3d) == 48, "box takes 48 bytes in a frame");
static_assert(sizeof(Coord3d) == 96, "coordinates3d takes 96 bytes in a frame");

inline double QuietNaN() { return std::numeric_limits<double>::quiet_NaN(); }

// Values a read yields when there is nothing to read.
inline Vec2d EmptyVec2d() { return {QuietNaN(), QuietNaN()}; }
inline Vec3d EmptyVec3d() { return {QuietNaN(), QuietNaN(), QuietNaN()}; }
inline Box3d EmptyBox() {
  const double inf = std::numeric_limits<double>::infinity();
  return {{inf, inf, inf}, {-inf, -inf, -inf}};
}
inline Coord3d EmptyCoord3d() {
  return {{QuietNaN(), 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
}

// Conversions from double that never trap: NaN gives 0, values out of range
// saturate at the type's limits, everything else truncates toward zero.
inline int32_t DoubleToInt32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}
inline int64_t DoubleToInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A reference-counted object held by a handle slot (curve, surface, polygon,
// body, stream, string). AddRef/Release follow the usual counting contract:
// an object starts with the references its creator hands out.
class IObject {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // The object's bounding box; false when it has none (the box intersection
  // test then sees the empty box).
  virtual bool GetBox(Box3d& box) const {
    (void)box;
    return false;
  }
  // The object's text (strings); null when it has none.
  virtual const char16_t* GetText(size_t& length) const {
    length = 0;
    return nullptr;
  }

 protected:
  virtual ~IObject() = default;
};

// Owning handle on an IObject: copying adds a reference, destruction drops one.
class ObjRef {
 public:
  ObjRef() = default;
  // Takes one reference of p, which the caller hands over.
  static ObjRef Adopt(IObject* p) {
    ObjRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static ObjRef Share(IObject* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  ObjRef(const ObjRef& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ObjRef(ObjRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ObjRef& operator=(const ObjRef& o) {
    if (o.p_) o.p_->AddRef();
    Reset();
    p_ = o.p_;
    return *this;
  }
  ObjRef& operator=(ObjRef&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ObjRef() { Reset(); }

  IObject* Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the held reference to the caller.
  IObject* Detach() {
    IObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    IObject* p = p_;
    p_ = nullptr;
    if (p) p->Release();
  }
  friend bool operator==(const ObjRef& a, const ObjRef& b) { return a.p_ == b.p_; }

 private:
  IObject* p_ = nullptr;
};

// Makes a new text object (one reference, owned by the result). The default
// factory builds a plain UTF-16 text object; the string layer installs its own
// once at start-up, before any script runs.
using TextFactory = ObjRef (*)(const char16_t* text, size_t length);
ObjRef MakeText(const char16_t* text, size_t length);
void SetTextFactory(TextFactory factory);  // null restores the default

}  // namespace exevo
