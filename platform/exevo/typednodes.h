// Typed node bases: CExeNode_<Type> turns the node's Calc<Type> into its
// getters, Execute and the cached-value slots.
//
// A node computes through Calc<Type> unless a value is cached: constants hold
// theirs from construction, SetCalcData computes and caches one, Set<Type>
// stores one and SetNull drops it. The numeric bases (Bool, Int, Int64,
// Double) answer every numeric getter, converting: bool gives 0/1; a double
// becomes an integer by truncation, saturating out of range, NaN giving 0
// (exevo::DoubleToInt32); an int64 becomes an int by keeping its low 32 bits.
#pragma once

#include "platform/exevo/exenode.h"

namespace exevo {
inline bool AsBool(bool v) { return v; }
inline bool AsBool(int32_t v) { return v != 0; }
inline bool AsBool(int64_t v) { return v != 0; }
inline bool AsBool(double v) { return v != 0.0; }
inline int32_t AsInt(bool v) { return v ? 1 : 0; }
inline int32_t AsInt(int32_t v) { return v; }
// The step through uint32_t reduces modulo 2^32: 8589934597 gives 5 and 2147483648 gives
// -2147483648. Large integers wrap here, while the double overload saturates.
inline int32_t AsInt(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
// A bare cast of an out-of-range double is undefined behaviour, so the helper checks the limits
// first: 3e9 gives 2147483647.
inline int32_t AsInt(double v) { return DoubleToInt32(v); }
inline int64_t AsInt64(bool v) { return v ? 1 : 0; }
inline int64_t AsInt64(int32_t v) { return v; }
inline int64_t AsInt64(int64_t v) { return v; }
inline int64_t AsInt64(double v) { return DoubleToInt64(v); }
inline double AsDouble(bool v) { return v ? 1.0 : 0.0; }
inline double AsDouble(int32_t v) { return v; }
// Above 2^53 not every integer fits in a double: 9007199254740993 becomes 9007199254740992.
inline double AsDouble(int64_t v) { return static_cast<double>(v); }
inline double AsDouble(double v) { return v; }
template <class T>
inline int SignOf(T v) {
  // Two comparisons give -1, 0 or 1 without the overflow a subtraction could cause, and keep
  // fractions: 0.25 yields 1. With NaN both are false, so the result is 0, as for zero.
  return (v > T(0)) - (v < T(0));
}
}  // namespace exevo

// Final getters for a concrete numeric node class: the class's own Calc<Type>
// is called directly, so a read costs one virtual call.
#define EXEVO_FAST_NUMERIC_GETTERS(Name)                                                              \
  void Execute(CExeNodeRuntimeInfo* i) final { (void)Calc##Name(i); }                                  \
  bool GetBool(CExeNodeRuntimeInfo* i) final { return exevo::AsBool(m_bNull ? Calc##Name(i) : m_Value); } \
  int32_t GetInt(CExeNodeRuntimeInfo* i) final { return exevo::AsInt(m_bNull ? Calc##Name(i) : m_Value); } \
  int64_t GetInt64(CExeNodeRuntimeInfo* i) final {                                                     \
    return exevo::AsInt64(m_bNull ? Calc##Name(i) : m_Value);                                          \
  }                                                                                                    \
  double GetDouble(CExeNodeRuntimeInfo* i) final {                                                     \
    return exevo::AsDouble(m_bNull ? Calc##Name(i) : m_Value);                                         \
  }

// Name is pasted into the class, Calc and Set names, and T is the value type. m_bNull means that
// nothing is cached, not that the value is null; while it is true, each getter call runs Calc
// again. Execute runs Calc even when a value is cached, and so does SetCalcData, which clears the
// flag last so that an exception from Calc leaves the earlier state intact. Comments in the body
// must use the block form, because the backslashes join its lines and a line comment would swallow
// the rest.
#define EXEVO_NUMERIC_BASE(Name, T)                                                                 \
  class CExeNode_##Name : public CExeNode {                                                         \
   public:                                                                                          \
    using ValueType = T;                                                                            \
    void Execute(CExeNodeRuntimeInfo* info) override { (void)Calc##Name(info); }                    \
    bool GetBool(CExeNodeRuntimeInfo* info) override { return exevo::AsBool(Fetch(info)); }         \
    int32_t GetInt(CExeNodeRuntimeInfo* info) override { return exevo::AsInt(Fetch(info)); }        \
    int64_t GetInt64(CExeNodeRuntimeInfo* info) override { return exevo::AsInt64(Fetch(info)); }    \
    double GetDouble(CExeNodeRuntimeInfo* info) override { return exevo::AsDouble(Fetch(info)); }   \
    bool GetNull() override { return m_bNull; }                                                     \
    void SetNull() override { m_bNull = true; }                                                     \
    void SetCalcData(CExeNodeRuntimeInfo* info) override {                                          \
      m_Value = Calc##Name(info);                                                                   \
      m_bNull = false;                                                                              \
    }                                                                                               \
    void Set##Name(T value) override {                                                              \
      m_Value = value;                                                                              \
      m_bNull = false;                                                                              \
    }                                                                                               \
    int CompareZero(CExeNodeRuntimeInfo* info) override { return exevo::SignOf(Fetch(info)); }      \
    /* The cached value, valid when GetNull() is false. */                                         \
    T CachedValue() const { return m_Value; }                                                       \
                                                                                                    \
   protected:                                                                                       \
    explicit CExeNode_##Name(ExeNodeClass tag = ExeNodeClass::Other) : CExeNode(tag) {}             \
    virtual T Calc##Name(CExeNodeRuntimeInfo* info) = 0;                                            \
    T Fetch(CExeNodeRuntimeInfo* info) { return m_bNull ? Calc##Name(info) : m_Value; }             \
    void CopyCalcData(const CExeNode_##Name& o) {                                                   \
      m_Value = o.m_Value;                                                                          \
      m_bNull = o.m_bNull;                                                                          \
      CopyNodeState(o);                                                                             \
    }                                                                                               \
    T m_Value{};                                                                                    \
    bool m_bNull = true;                                                                            \
  }

// Only the setter of the node's own type is overridden here, so the getters convert but the
// setters do not. For Bool, CompareZero can give only 0 or 1.
EXEVO_NUMERIC_BASE(Bool, bool);
EXEVO_NUMERIC_BASE(Int, int32_t);
EXEVO_NUMERIC_BASE(Int64, int64_t);
EXEVO_NUMERIC_BASE(Double, double);

// Non-numeric counterpart with a single getter and no conversions. ParamT is how the setter takes
// its value, SetSpec is either override, which makes the compiler demand a matching setter in
// CExeNode, or empty, and Extra adds public members. The getter returns by value, so for an ObjRef
// the caller receives a reference of its own. SetNull only flips the flag: a cached handle keeps
// its reference until the next assignment or the node's destruction. CopyCalcData likewise shares
// a cached object between both nodes instead of cloning it.
#define EXEVO_VALUE_BASE(Name, T, ParamT, SetSpec, Extra)                                     \
  class CExeNode_##Name : public CExeNode {                                            \
   public:                                                                             \
    using ValueType = T;                                                               \
    void Execute(CExeNodeRuntimeInfo* info) override { (void)Calc##Name(info); }       \
    T Get##Name(CExeNodeRuntimeInfo* info) override {                                  \
      return m_bNull ? Calc##Name(info) : m_Value;                                     \
    }                                                                                  \
    bool GetNull() override { return m_bNull; }                                        \
    void SetNull() override { m_bNull = true; }                                        \
    void SetCalcData(CExeNodeRuntimeInfo* info) override {                             \
      m_Value = Calc##Name(info);                                                      \
      m_bNull = false;                                                                 \
    }                                                                                  \
    virtual void Set##Name(ParamT value) SetSpec {                                     \
      m_Value = value;                                                                 \
      m_bNull = false;                                                                 \
    }                                                                                  \
    T CachedValue() const { return m_Value; }                                          \
    Extra                                                                              \
                                                                                       \
   protected:                                                                          \
    explicit CExeNode_##Name(ExeNodeClass tag = ExeNodeClass::Other) : CExeNode(tag) {} \
    virtual T Calc##Name(CExeNodeRuntimeInfo* info) = 0;                               \
    void CopyCalcData(const CExeNode_##Name& o) {                                      \
      m_Value = o.m_Value;                                                             \
      m_bNull = o.m_bNull;                                                             \
      CopyNodeState(o);                                                                \
    }                                                                                  \
    T m_Value{};                                                                       \
    bool m_bNull = true;                                                               \
  }

// Values that enter a box intersection test answer GetBox as well: a point's
// box, a 2D point widened to the z range -1e100..1e100, an object's own box.
#define EXEVO_BOX_OF_VALUE exevo::Box3d GetBox(CExeNodeRuntimeInfo* info) override;

// The kinds from String to Body all carry a plain ObjRef, so the compiler cannot tell a curve from
// a body; only the getter and setter names keep them apart.
EXEVO_VALUE_BASE(String, exevo::ObjRef, const exevo::ObjRef&, override, );
// With SetSpec empty, the setter compiles whether or not CExeNode declares one of the same
// signature; the same holds for Surface.
EXEVO_VALUE_BASE(Stream, exevo::ObjRef, const exevo::ObjRef&, , );
// The box of a 2D curve gets its z range replaced by -1e100..1e100, so height does not exclude it
// from an overlap; the other object kinds keep their own z.
EXEVO_VALUE_BASE(Curve2d, exevo::ObjRef, const exevo::ObjRef&, override, EXEVO_BOX_OF_VALUE);
EXEVO_VALUE_BASE(Curve3d, exevo::ObjRef, const exevo::ObjRef&, override, EXEVO_BOX_OF_VALUE);
EXEVO_VALUE_BASE(Polygon, exevo::ObjRef, const exevo::ObjRef&, override, EXEVO_BOX_OF_VALUE);
EXEVO_VALUE_BASE(Surface, exevo::ObjRef, const exevo::ObjRef&, , EXEVO_BOX_OF_VALUE);
EXEVO_VALUE_BASE(Body, exevo::ObjRef, const exevo::ObjRef&, override, EXEVO_BOX_OF_VALUE);
// The point (3, 4) gives the box (3, 4, -1e100) to (3, 4, 1e100).
EXEVO_VALUE_BASE(Vector2d, exevo::Vec2d, const exevo::Vec2d&, override, EXEVO_BOX_OF_VALUE);
// Both corners are the point itself, a box of zero size. The NaN point from EmptyVec3d gives NaN
// corners, for which every ordered comparison is false.
EXEVO_VALUE_BASE(Vector3d, exevo::Vec3d, const exevo::Vec3d&, override, EXEVO_BOX_OF_VALUE);
// Only the origin enters the box; the three axes have no influence on it.
EXEVO_VALUE_BASE(Coord3d, exevo::Coord3d, const exevo::Coord3d&, override, EXEVO_BOX_OF_VALUE);
// Extra must stay empty here: the getter generated from the name Box is already GetBox, and
// EXEVO_BOX_OF_VALUE would declare it a second time.
EXEVO_VALUE_BASE(Box, exevo::Box3d, const exevo::Box3d&, override, );
// The cached address is a raw pointer without ownership, so it is usable only as long as the
// memory it points to.
EXEVO_VALUE_BASE(Pointer, void*, void*, override, );
EXEVO_VALUE_BASE(FileAddress, FileAddress, const FileAddress&, override, );

// Nodes whose value depends on the run's memory fold only with a frame.
#define EXEVO_FOLD_WITH_FRAME_ONLY(Name)                          \
  void SetCalcData(CExeNodeRuntimeInfo* info) override {          \
    if (info) CExeNode_##Name::SetCalcData(info);                 \
  }
// Statement-like nodes (stores, increments, calls with effects) never cache.
#define EXEVO_NEVER_FOLD \
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
