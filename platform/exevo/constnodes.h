// Constant nodes: a value fixed at construction (the executor may overwrite it
// with Set<Type> before a run, as for main's parameter). GetNull() is false;
// the getters need no frame.
#pragma once

#include <utility>

#include "platform/exevo/typednodes.h"

// Marker of every constant node class.
class CConstExeNode {
 public:
  // The virtual destructor makes the marker polymorphic, so a dynamic_cast from a CExeNode pointer
  // can find it although the two classes are unrelated.
  virtual ~CConstExeNode() = default;
};

// Name is pasted into the class, the base, the tag and the Calc method, so a further type needs a
// matching Const tag in ExeNodeClass and a matching CExeNode_ base. The class is final, so nothing
// can derive from it and replace Calc. ValueAddress points into the node itself: it dies with the
// node, and a clone has an address of its own.
#define EXEVO_CONST_NUMERIC(Name, T)                                                 \
  class CConstExeNode_##Name final : public CExeNode_##Name, public CConstExeNode {   \
   public:                                                                           \
    explicit CConstExeNode_##Name(T value = T{})                                     \
        : CExeNode_##Name(ExeNodeClass::Const##Name) {                               \
      m_Value = value;                                                               \
      m_bNull = false;                                                               \
    }                                                                                \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                 \
    T Value() const { return m_Value; }                                              \
    /* Where the value lives, for readers that must see a later Set##Name. */       \
    const T* ValueAddress() const { return &m_Value; }                               \
                                                                                     \
   protected:                                                                        \
    T Calc##Name(CExeNodeRuntimeInfo*) override { return m_Value; }                  \
  }

// For example, Int yields CConstExeNode_Int with the tag ConstInt and a CalcInt that returns
// m_Value. Without an argument the value is false or zero, and m_bNull is still false.
EXEVO_CONST_NUMERIC(Bool, bool);
EXEVO_CONST_NUMERIC(Int, int32_t);
EXEVO_CONST_NUMERIC(Int64, int64_t);
EXEVO_CONST_NUMERIC(Double, double);

// Differs from the numeric macro in that the tag is a parameter and the class can be derived from.
// Value returns a copy, so a caller that keeps it does not see a later change to the node.
#define EXEVO_CONST_VALUE(Name, T, Tag)                                              \
  class CConstExeNode_##Name : public CExeNode_##Name, public CConstExeNode {         \
   public:                                                                           \
    explicit CConstExeNode_##Name(T value = {}) : CExeNode_##Name(Tag) {            \
      m_Value = std::move(value);                                                    \
      m_bNull = false;                                                               \
    }                                                                                \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    T Value() const { return m_Value; }                                              \
                                                                                     \
   protected:                                                                        \
    T Calc##Name(CExeNodeRuntimeInfo*) override { return m_Value; }                  \
  }

// The seven object constants all hold an ObjRef, so the compiler accepts any object in any of
// them; the caller has to choose the class that fits the object. They also share the tag
// ConstOther, so telling them apart takes a dynamic_cast.
EXEVO_CONST_VALUE(String, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Stream, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Curve2d, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Curve3d, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Polygon, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Surface, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Body, exevo::ObjRef, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Vector2d, exevo::Vec2d, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Vector3d, exevo::Vec3d, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Coord3d, exevo::Coord3d, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(Box, exevo::Box3d, ExeNodeClass::ConstOther);
EXEVO_CONST_VALUE(FileAddress, FileAddress, ExeNodeClass::ConstOther);
// The database, table and filter-manager constants derive from this one.
EXEVO_CONST_VALUE(Pointer, void*, ExeNodeClass::ConstPointer);
