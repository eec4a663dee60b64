/*
 * Generates Clone for the constant node classes from one macro, so that they all copy themselves
 * in the same way.
 */
#include "platform/exevo/constnodes.h"

#include "platform/exevo/cloneinfo.h"

// Clone names the concrete class in its new expression, so a class derived from one of these needs
// its own Clone, or its copies lose the derived type.
#define EXEVO_CONST_CLONE(Name)                                              \
  CExeNode* CConstExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {     \
    auto* c = new CConstExeNode_##Name(m_Value);                             \
    c->CopyCalcData(*this);                                                  \
    info.Add(this, c);                                                       \
    return c;                                                                \
  }

EXEVO_CONST_CLONE(Bool)
EXEVO_CONST_CLONE(Int)
EXEVO_CONST_CLONE(Int64)
EXEVO_CONST_CLONE(Double)
EXEVO_CONST_CLONE(String)
EXEVO_CONST_CLONE(Stream)
EXEVO_CONST_CLONE(Curve2d)
EXEVO_CONST_CLONE(Curve3d)
EXEVO_CONST_CLONE(Polygon)
EXEVO_CONST_CLONE(Surface)
EXEVO_CONST_CLONE(Body)
EXEVO_CONST_CLONE(Vector2d)
EXEVO_CONST_CLONE(Vector3d)
EXEVO_CONST_CLONE(Coord3d)
EXEVO_CONST_CLONE(Box)
EXEVO_CONST_CLONE(FileAddress)
EXEVO_CONST_CLONE(Pointer)
