// Fixed-width value types held in cells: 2D and 3D vectors, boxes and
// coordinate systems, laid out as the cells store them (doubles in order).
#pragma once

namespace qor {

template <typename T>
struct CVec2 {
  T x{}, y{};
};

template <typename T>
struct CVec3 {
  T x{}, y{}, z{};
};

// Minimum x, y, z then maximum x, y, z; a minimum above its maximum is empty.
template <typename T>
struct CBox3 {
  CVec3<T> min, max;
};

// Origin, then the X, Y and Z axes.
template <typename T>
struct CCoord3 {
  CVec3<T> origin, xAxis, yAxis, zAxis;
};

static_assert(sizeof(CVec2<double>) == 16);
static_assert(sizeof(CVec3<double>) == 24);
static_assert(sizeof(CBox3<double>) == 48);
static_assert(sizeof(CCoord3<double>) == 96);

}  // namespace qor
