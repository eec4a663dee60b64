/*
 * Gives value nodes their bounding boxes for intersection tests. Each GetBox reads the value
 * through the node's own typed getter, so a cached value is used when present, then widens a point
 * or asks the object for its box.
 */
#include "platform/exevo/typednodes.h"

using exevo::Box3d;

namespace {
constexpr double kFlatZ = 1e100;

Box3d PointBox(const exevo::Vec3d& p) { return {p, p}; }

Box3d ObjectBox(const exevo::ObjRef& obj, bool flat) {
  Box3d box = exevo::EmptyBox();
  // GetBox may have written to box before failing, so a fresh empty box is returned, still
  // inverted in z because flattening is skipped.
  if (!obj || !obj.Get()->GetBox(box)) return exevo::EmptyBox();
  if (flat) {
    box.minPt.z = -kFlatZ;
    box.maxPt.z = kFlatZ;
  }
  return box;
}
}  // namespace

Box3d CExeNode_Vector2d::GetBox(CExeNodeRuntimeInfo* info) {
  const exevo::Vec2d v = GetVector2d(info);
  return {{v.x, v.y, -kFlatZ}, {v.x, v.y, kFlatZ}};
}
Box3d CExeNode_Vector3d::GetBox(CExeNodeRuntimeInfo* info) { return PointBox(GetVector3d(info)); }
Box3d CExeNode_Coord3d::GetBox(CExeNodeRuntimeInfo* info) { return PointBox(GetCoord3d(info).origin); }
Box3d CExeNode_Curve2d::GetBox(CExeNodeRuntimeInfo* info) { return ObjectBox(GetCurve2d(info), true); }
Box3d CExeNode_Curve3d::GetBox(CExeNodeRuntimeInfo* info) { return ObjectBox(GetCurve3d(info), false); }
Box3d CExeNode_Polygon::GetBox(CExeNodeRuntimeInfo* info) { return ObjectBox(GetPolygon(info), false); }
Box3d CExeNode_Surface::GetBox(CExeNodeRuntimeInfo* info) { return ObjectBox(GetSurface(info), false); }
Box3d CExeNode_Body::GetBox(CExeNodeRuntimeInfo* info) { return ObjectBox(GetBody(info), false); }
