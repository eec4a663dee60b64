/*
 * Supplies the fallback behaviour of an execution node, so that a class overrides just the
 * operations it supports. A getter that is not overridden answers with an empty value, a setter
 * drops its argument and Execute does nothing, so calling an unsupported one is silent. None of
 * these fallbacks reads the frame, which may therefore be null.
 */
#include "platform/exevo/exenode.h"

#include "platform/exevo/cloneinfo.h"

using exevo::Box3d;
using exevo::Coord3d;
using exevo::ObjRef;
using exevo::Vec2d;
using exevo::Vec3d;

CExeNode::~CExeNode() = default;

void CExeNode::Execute(CExeNodeRuntimeInfo*) {}

bool CExeNode::GetBool(CExeNodeRuntimeInfo*) { return false; }
int32_t CExeNode::GetInt(CExeNodeRuntimeInfo*) { return 0; }
int64_t CExeNode::GetInt64(CExeNodeRuntimeInfo*) { return 0; }
// NaN keeps a missing double apart from a computed 0.0; the 0 of the integer getters looks like
// any other result.
double CExeNode::GetDouble(CExeNodeRuntimeInfo*) { return exevo::QuietNaN(); }
ObjRef CExeNode::GetString(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetStream(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetCurve2d(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetCurve3d(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetPolygon(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetSurface(CExeNodeRuntimeInfo*) { return {}; }
ObjRef CExeNode::GetBody(CExeNodeRuntimeInfo*) { return {}; }
Vec2d CExeNode::GetVector2d(CExeNodeRuntimeInfo*) { return exevo::EmptyVec2d(); }
Vec3d CExeNode::GetVector3d(CExeNodeRuntimeInfo*) { return exevo::EmptyVec3d(); }
Coord3d CExeNode::GetCoord3d(CExeNodeRuntimeInfo*) { return exevo::EmptyCoord3d(); }
Box3d CExeNode::GetBox(CExeNodeRuntimeInfo*) { return exevo::EmptyBox(); }
void* CExeNode::GetPointer(CExeNodeRuntimeInfo*) { return nullptr; }
FileAddress CExeNode::GetFileAddress(CExeNodeRuntimeInfo*) { return kNullFileAddress; }

// Fits the empty SetCalcData below: a node without a cache still reports true after SetCalcData
// was called.
bool CExeNode::GetNull() { return true; }
void CExeNode::SetNull() {}
void CExeNode::SetCalcData(CExeNodeRuntimeInfo*) {}

void CExeNode::SetBool(bool) {}
void CExeNode::SetInt(int32_t) {}
void CExeNode::SetInt64(int64_t) {}
void CExeNode::SetDouble(double) {}
void CExeNode::SetString(const ObjRef&) {}
void CExeNode::SetCurve2d(const ObjRef&) {}
void CExeNode::SetCurve3d(const ObjRef&) {}
void CExeNode::SetPolygon(const ObjRef&) {}
void CExeNode::SetBody(const ObjRef&) {}
void CExeNode::SetVector2d(const Vec2d&) {}
void CExeNode::SetVector3d(const Vec3d&) {}
void CExeNode::SetCoord3d(const Coord3d&) {}
void CExeNode::SetBox(const Box3d&) {}
void CExeNode::SetPointer(void*) {}
void CExeNode::SetFileAddress(const FileAddress&) {}

int CExeNode::CompareZero(CExeNodeRuntimeInfo*) { return 0; }

CExeNode* CloneExeNode(const CExeNode* node, CExeNodeCloneInfo& info) {
  // Lets a Clone method pass an optional child without testing it first. The caller takes
  // ownership of the copy.
  return node ? node->Clone(info) : nullptr;
}
