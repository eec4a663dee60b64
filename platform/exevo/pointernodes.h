// Addresses and memory: frame slots, reads and stores through an address,
// increments, memory copy and zeroing, and member reads of structured values.
//
// Addresses are plain pointers into the run's memory (global area or a frame);
// a null address reads as the type's empty value and is never written. The
// nodes check nothing else: the compiler gives the offsets.
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/runtimeinfo.h"

// Address of a slot: the global area (global) or the running frame, plus the
// byte offset given by the child (a CConstExeNode_Int as the compiler builds it).
class CVarOffsetExeNode final : public CExeNode_Pointer, public COneChildExeNode {
 public:
  CVarOffsetExeNode(CExeNode* offset, bool global)
      : CExeNode_Pointer(ExeNodeClass::VarOffset), COneChildExeNode(offset), m_bGlobal(global) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  // Never cached or set: the address belongs to one run.
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  void SetPointer(void*) override {}

  bool IsGlobal() const { return m_bGlobal; }
  void SetGlobal(bool global) { m_bGlobal = global; }
  [[gnu::always_inline]] int32_t GetOffset(CExeNodeRuntimeInfo* info) const {
    CExeNode* o = m_pChild.get();
    if (!o) return 0;
    if (o->GetClassTag() == ExeNodeClass::ConstInt) return static_cast<CConstExeNode_Int*>(o)->Value();
    return o->GetInt(info);
  }
  [[gnu::always_inline]] char* Address(CExeNodeRuntimeInfo* info) {
    if (!m_bNull) return static_cast<char*>(m_Value);
    if (!info) return nullptr;
    return info->SlotAddress(GetOffset(info), m_bGlobal);
  }

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override { return Address(info); }

 private:
  bool m_bGlobal;
};

namespace exevo {
// Address held by an address node, without a virtual call for frame slots.
[[gnu::always_inline]] inline char* AddressOf(CExeNode* node, CExeNodeRuntimeInfo* info) {
  if (!node) return nullptr;
  if (node->GetClassTag() == ExeNodeClass::VarOffset) return static_cast<CVarOffsetExeNode*>(node)->Address(info);
  return static_cast<char*>(node->GetPointer(info));
}
}  // namespace exevo

namespace exevo {
// The slot a read, store or increment works on, resolved once: when the
// address node is a CVarOffsetExeNode over a CConstExeNode_Int, later runs
// take the address from (area, offset) without walking the two nodes. Slot
// offsets are fixed once a tree is built; replacing the address child
// resolves it again.
struct SlotCache {
  const CExeNode* node = nullptr;  // the address child the cache was made for
  int32_t offset = 0;
  bool global = false;
};
char* ResolveSlot(CExeNode* address, SlotCache& cache, CExeNodeRuntimeInfo* info);
[[gnu::always_inline]] inline char* CachedSlot(CExeNode* address, SlotCache& cache, CExeNodeRuntimeInfo* info) {
  if (address == cache.node && address && info) return info->SlotAddress(cache.offset, cache.global);
  return ResolveSlot(address, cache, info);
}
}  // namespace exevo

// Family of the reads through an address; the child is the address.
class CGetPointerValueExeNode : public COneChildExeNode {
 protected:
  explicit CGetPointerValueExeNode(CExeNode* address) : COneChildExeNode(address) {}
  [[gnu::always_inline]] char* Slot(CExeNodeRuntimeInfo* info) { return exevo::CachedSlot(m_pChild.get(), m_Slot, info); }
  exevo::SlotCache m_Slot;
};

#define EXEVO_GETPV_NUMERIC(Name, T, Load)                                                     \
  class CGetPointerValueExeNode_##Name final : public CExeNode_##Name, public CGetPointerValueExeNode { \
   public:                                                                                     \
    explicit CGetPointerValueExeNode_##Name(CExeNode* address)                                 \
        : CExeNode_##Name(ExeNodeClass::GetPointerValue##Name), CGetPointerValueExeNode(address) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                   \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                           \
    EXEVO_FOLD_WITH_FRAME_ONLY(Name)                                                           \
    /* The value, read without a virtual call. */                                              \
    [[gnu::always_inline]] T Read(CExeNodeRuntimeInfo* info) {                                 \
      if (!m_bNull) return m_Value;                                                            \
      const char* p = Slot(info);                                                              \
      return p ? Load : T{};                                                                   \
    }                                                                                          \
                                                                                               \
   protected:                                                                                  \
    T Calc##Name(CExeNodeRuntimeInfo* info) override {                                         \
      const char* p = Slot(info);                                                              \
      return p ? Load : T{};                                                                   \
    }                                                                                          \
  }

EXEVO_GETPV_NUMERIC(Bool, bool, utilon::Load<uint8_t>(p) != 0);
EXEVO_GETPV_NUMERIC(Int, int32_t, utilon::Load<int32_t>(p));
EXEVO_GETPV_NUMERIC(Int64, int64_t, utilon::Load<int64_t>(p));
EXEVO_GETPV_NUMERIC(Double, double, utilon::Load<double>(p));

#define EXEVO_GETPV_VALUE(Name, Base, T, Load, Empty)                                         \
  class CGetPointerValueExeNode_##Name final : public CExeNode_##Base, public CGetPointerValueExeNode { \
   public:                                                                                     \
    explicit CGetPointerValueExeNode_##Name(CExeNode* address)                                 \
        : CExeNode_##Base(ExeNodeClass::GetPointerValueOther), CGetPointerValueExeNode(address) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                   \
    EXEVO_FOLD_WITH_FRAME_ONLY(Base)                                                           \
                                                                                               \
   protected:                                                                                  \
    T Calc##Base(CExeNodeRuntimeInfo* info) override {                                         \
      const char* p = Slot(info);                                                              \
      return p ? Load : Empty;                                                                 \
    }                                                                                          \
  }

EXEVO_GETPV_VALUE(Vector2d, Vector2d, exevo::Vec2d, utilon::Load<exevo::Vec2d>(p), exevo::EmptyVec2d());
EXEVO_GETPV_VALUE(Vector3d, Vector3d, exevo::Vec3d, utilon::Load<exevo::Vec3d>(p), exevo::EmptyVec3d());
EXEVO_GETPV_VALUE(Box, Box, exevo::Box3d, utilon::Load<exevo::Box3d>(p), exevo::EmptyBox());
EXEVO_GETPV_VALUE(Coord3d, Coord3d, exevo::Coord3d, utilon::Load<exevo::Coord3d>(p), exevo::EmptyCoord3d());
EXEVO_GETPV_VALUE(FileAddress, FileAddress, FileAddress, utilon::Load<FileAddress>(p), kNullFileAddress);
EXEVO_GETPV_VALUE(Pointer, Pointer, void*, utilon::Load<void*>(p), nullptr);
EXEVO_GETPV_VALUE(Curve2d, Curve2d, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(Curve3d, Curve3d, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(Surface, Surface, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(Polygon, Polygon, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(Body, Body, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(Stream, Stream, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());
EXEVO_GETPV_VALUE(String, String, exevo::ObjRef, exevo::ObjRef::Share(utilon::Load<exevo::IObject*>(p)), exevo::ObjRef());

// A structure variable read as a value: its address (structures are copied by
// CCopyMemoryExeNode or passed by address).
class CGetPointerValueExeNode_Struct final : public CExeNode_Pointer, public CGetPointerValueExeNode {
 public:
  explicit CGetPointerValueExeNode_Struct(CExeNode* address)
      : CExeNode_Pointer(ExeNodeClass::GetPointerValueOther), CGetPointerValueExeNode(address) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Pointer)

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override { return exevo::AddressOf(m_pChild.get(), info); }
};

// Family of the stores through an address: children (address, value). A store
// yields the address it wrote to; counted objects are shared by the slot
// (one reference added, the previous object's released).
class CSetPointerValueExeNode : public CTwoChildExeNode {
 public:
  [[gnu::always_inline]] char* Slot(CExeNodeRuntimeInfo* info) { return exevo::CachedSlot(m_pLeft.get(), m_Slot, info); }

 protected:
  CSetPointerValueExeNode(CExeNode* address, CExeNode* value) : CTwoChildExeNode(address, value) {}
  exevo::SlotCache m_Slot;
};

#define EXEVO_SETPV_TAGGED(Name, Tag)                                                            \
  class CSetPointerValueExeNode_##Name final : public CExeNode_Pointer, public CSetPointerValueExeNode { \
   public:                                                                                      \
    CSetPointerValueExeNode_##Name(CExeNode* address, CExeNode* value)                          \
        : CExeNode_Pointer(Tag), CSetPointerValueExeNode(address, value) {}                     \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                    \
    void Execute(CExeNodeRuntimeInfo* info) override { (void)CalcPointer(info); }               \
    EXEVO_NEVER_FOLD                                                                            \
                                                                                                \
   protected:                                                                                   \
    void* CalcPointer(CExeNodeRuntimeInfo* info) override;                                      \
  }

#define EXEVO_SETPV(Name) EXEVO_SETPV_TAGGED(Name, ExeNodeClass::Other)

EXEVO_SETPV(Bool);
EXEVO_SETPV_TAGGED(Int, ExeNodeClass::SetPointerValueInt);
EXEVO_SETPV_TAGGED(Int64, ExeNodeClass::SetPointerValueInt64);
EXEVO_SETPV_TAGGED(Double, ExeNodeClass::SetPointerValueDouble);
EXEVO_SETPV(Vector2d);
EXEVO_SETPV(Vector3d);
EXEVO_SETPV(Box);
EXEVO_SETPV(FileAddress);
EXEVO_SETPV(Coord3d);
EXEVO_SETPV(Pointer);
EXEVO_SETPV(Curve2d);
EXEVO_SETPV(Curve3d);
EXEVO_SETPV(Surface);
EXEVO_SETPV(Polygon);
EXEVO_SETPV(Body);
EXEVO_SETPV(Stream);
EXEVO_SETPV(String);

// Family of "++" and "--" on a slot: the child is the address, the step is
// added (negative for "--"; for pointers already multiplied by the element
// size). Prefix nodes yield the new value, postfix nodes the old one.
// Integer steps wrap in two's complement.
class CIncPointerValueExeNode : public COneChildExeNode {
 public:
  int32_t GetStep() const { return m_nStep; }
  void SetStep(int32_t step) { m_nStep = step; }
  void AddStep(int32_t step) { m_nStep = static_cast<int32_t>(static_cast<uint32_t>(m_nStep) + static_cast<uint32_t>(step)); }
  bool IsPrefix() const { return m_bPrefix; }
  [[gnu::always_inline]] char* Slot(CExeNodeRuntimeInfo* info) { return exevo::CachedSlot(m_pChild.get(), m_Slot, info); }

 protected:
  CIncPointerValueExeNode(CExeNode* address, int32_t step, bool prefix)
      : COneChildExeNode(address), m_nStep(step), m_bPrefix(prefix) {}
  int32_t m_nStep;
  bool m_bPrefix;
  exevo::SlotCache m_Slot;
};

#define EXEVO_INC_NUMERIC(Class, Name, T, Prefix, Tag)                                       \
  class Class final : public CExeNode_##Name, public CIncPointerValueExeNode {                \
   public:                                                                                   \
    Class(CExeNode* address, int32_t step)                                                   \
        : CExeNode_##Name(Tag), CIncPointerValueExeNode(address, step, Prefix) {}            \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                 \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                         \
    EXEVO_NEVER_FOLD                                                                         \
                                                                                             \
   protected:                                                                                \
    T Calc##Name(CExeNodeRuntimeInfo* info) override;                                        \
  }

EXEVO_INC_NUMERIC(CPreIncPointerValueExeNode_Int, Int, int32_t, true, ExeNodeClass::PreIncInt);
EXEVO_INC_NUMERIC(CPostIncPointerValueExeNode_Int, Int, int32_t, false, ExeNodeClass::PostIncInt);
EXEVO_INC_NUMERIC(CPreIncPointerValueExeNode_Int64, Int64, int64_t, true, ExeNodeClass::PreIncInt64);
EXEVO_INC_NUMERIC(CPostIncPointerValueExeNode_Int64, Int64, int64_t, false, ExeNodeClass::PostIncInt64);

#define EXEVO_INC_POINTER(Class, Prefix)                                                     \
  class Class final : public CExeNode_Pointer, public CIncPointerValueExeNode {               \
   public:                                                                                   \
    Class(CExeNode* address, int32_t step) : CIncPointerValueExeNode(address, step, Prefix) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                 \
    EXEVO_NEVER_FOLD                                                                         \
                                                                                             \
   protected:                                                                                \
    void* CalcPointer(CExeNodeRuntimeInfo* info) override;                                   \
  }

EXEVO_INC_POINTER(CPreIncPointerValueExeNode_Pointer, true);
EXEVO_INC_POINTER(CPostIncPointerValueExeNode_Pointer, false);

// Copies size bytes from the source address to the destination (overlap
// allowed); yields the destination. Children (destination, source, size).
class CCopyMemoryExeNode final : public CExeNode_Pointer, public CThreeChildExeNode {
 public:
  CCopyMemoryExeNode(CExeNode* destination, CExeNode* source, CExeNode* size)
      : CThreeChildExeNode(destination, source, size) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_NEVER_FOLD

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};

// Zeroes size bytes from the destination; yields the destination.
class CZeroMemoryExeNode final : public CExeNode_Pointer, public CTwoChildExeNode {
 public:
  CZeroMemoryExeNode(CExeNode* destination, CExeNode* size) : CTwoChildExeNode(destination, size) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_NEVER_FOLD

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};

// Member reads of the built-in structured values: the child yields the whole
// value, the byte offset selects the member (an offset outside the value reads
// the member type's empty value).
#define EXEVO_MEMBER_READ(Class, Part, Whole)                                           \
  class Class final : public CExeNode_##Part, public COneChildExeNode {                  \
   public:                                                                              \
    Class(int32_t offset, CExeNode* value) : COneChildExeNode(value), m_nOffset(offset) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                            \
    int32_t GetOffset() const { return m_nOffset; }                                     \
                                                                                        \
   protected:                                                                           \
    CExeNode_##Part::ValueType Calc##Part(CExeNodeRuntimeInfo* info) override;          \
                                                                                        \
   private:                                                                             \
    int32_t m_nOffset;                                                                  \
  }

EXEVO_MEMBER_READ(CGetVector2dMember_Double, Double, Vector2d);
EXEVO_MEMBER_READ(CGetVector3dMember_Double, Double, Vector3d);
EXEVO_MEMBER_READ(CGetBoxMember_Vector3d, Vector3d, Box);
EXEVO_MEMBER_READ(CGetFileAddressMember_Int, Int, FileAddress);
EXEVO_MEMBER_READ(CGetCoord3dMember_Vector3d, Vector3d, Coord3d);

// The index of an element of a sized array: yields the child's value read
// as an int when it lies in 0..count-1 and throws kExeIndexError otherwise,
// so an access outside the array touches nothing.
class CIndexCheckExeNode_Int final : public CExeNode_Int, public COneChildExeNode {
 public:
  CIndexCheckExeNode_Int(CExeNode* index, int32_t count) : COneChildExeNode(index), m_nCount(count) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  int32_t GetCount() const { return m_nCount; }
  EXEVO_FAST_NUMERIC_GETTERS(Int)
  // A constant index is checked at every read as well.
  void SetCalcData(CExeNodeRuntimeInfo*) override {}

 protected:
  int32_t CalcInt(CExeNodeRuntimeInfo* info) override;

 private:
  int32_t m_nCount;
};
