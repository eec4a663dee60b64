// Relation filter nodes: the set of related records a script declares with
// `view name(Table, "condition")`, and the expressions over it.
//
// The define node holds the condition (compiled as a query condition, which
// the node never evaluates) and the frame offsets of its 24-byte filter
// slot. The calculation engine writes the list of matching records into the
// slot before each run; the readers here only read it: its count, the i-th
// record's table, a field reached from the i-th record, or a field view over
// the whole set for a native function. An index outside 0..count-1 reads no
// entry and yields the type's empty value.
//
// Ownership: the program owns its define nodes (its first children); readers
// point at one and own their path array and index child. Cloning redirects a
// reader to the copy of its define node made by the same walk.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/exevo/childnodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/typednodes.h"
#include "scriptdb/recordview.h"
#include "vorn/vornexport.h"

namespace qor {

class CDBField;
class CDBRecord;
class CDBTable;

class VORN_API CDBRelFilterDefineExeNode final : public CExeNode, public COneChildExeNode {
 public:
  CDBRelFilterDefineExeNode(CDBTable* table, int32_t fillOffset, int32_t slotOffset, int32_t thisRecordOffset,
                            int32_t candidateRecordOffset, CExeNode* condition);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  CExeNode* Condition() const { return GetChild(); }
  // The slot the readers find in the given run's frame.
  DBRelGraphRecordFromList* Slot(CExeNodeRuntimeInfo* info) const;

  CDBTable* m_Table;
  // Where the calculation engine writes the list (the calculator's frame).
  int32_t m_FillOffset;
  // Where the readers find it (the frame of the program holding the node);
  // differs from m_FillOffset only for a macro body cloned into a caller.
  int32_t m_SlotOffset;
  // Record slots of the condition's own frame, -111111111 when unused.
  int32_t m_ThisRecordOffset;
  int32_t m_CandidateRecordOffset;
  // Bytes of global area the condition's unit uses: a run of the condition
  // needs a frame of at least this size (never below the two record slots).
  int32_t m_ConditionSize = 16;
};

// The define node a reader refers to; the clone walk patches the reference.
class VORN_API CDBRelFilterDefineRef {
 public:
  CDBRelFilterDefineExeNode* Define() const { return static_cast<CDBRelFilterDefineExeNode*>(m_pDefine); }

 protected:
  explicit CDBRelFilterDefineRef(CDBRelFilterDefineExeNode* define) : m_pDefine(define) {}
  void RedirectDefine(CDBRelFilterDefineRef& copy, CExeNodeCloneInfo& info) const;
  CExeNode* m_pDefine;
};

// The owned field path of a reader: every field but the last is a foreign key.
class VORN_API CDBFieldPath {
 public:
  CDBField** Fields() const { return m_Fields.get(); }
  int32_t FieldCount() const { return m_FieldCount; }
  // A new copy of the path array for the caller.
  CDBField** CloneFields() const;

 protected:
  CDBFieldPath(CDBField** fields, int32_t count) : m_Fields(fields), m_FieldCount(count) {}
  std::unique_ptr<CDBField*[]> m_Fields;
  int32_t m_FieldCount;
};

class VORN_API CDBRelFilterFromCountExeNode_Int final : public CExeNode_Int, public CDBRelFilterDefineRef {
 public:
  explicit CDBRelFilterFromCountExeNode_Int(CDBRelFilterDefineExeNode* define) : CDBRelFilterDefineRef(define) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Int)

 protected:
  int32_t CalcInt(CExeNodeRuntimeInfo* info) override;
};

// The i-th listed record; the child is the index expression.
class VORN_API CDBRelFilterRecordExeNode : public COneChildExeNode, public CDBRelFilterDefineRef {
 public:
  // A new handle on the listed record, null outside the list.
  CDBRecord* CreateRecordMap(CExeNodeRuntimeInfo* info);

 protected:
  CDBRelFilterRecordExeNode(CDBRelFilterDefineExeNode* define, CExeNode* index)
      : COneChildExeNode(index), CDBRelFilterDefineRef(define) {}
};

// The table the i-th listed record really belongs to (maybe a derived one).
class VORN_API CDBRelFilterRecordGetTableExeNode final : public CExeNode_Pointer, public CDBRelFilterRecordExeNode {
 public:
  CDBRelFilterRecordGetTableExeNode(CDBRelFilterDefineExeNode* define, CExeNode* index)
      : CDBRelFilterRecordExeNode(define, index) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Pointer)

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};

// A field reached from the i-th listed record.
class VORN_API CDBRelFilterExeNode : public COneChildExeNode, public CDBRelFilterDefineRef, public CDBFieldPath {
 public:
  // A new handle on the record whose last field is read, or null.
  CDBRecord* CreateRecordMap(CExeNodeRuntimeInfo* info);

 protected:
  CDBRelFilterExeNode(CDBRelFilterDefineExeNode* define, CDBField** fields, int32_t fieldCount, CExeNode* index)
      : COneChildExeNode(index), CDBRelFilterDefineRef(define), CDBFieldPath(fields, fieldCount) {}
};

#define VORN_RELFILTER_READ(Name, T)                                                                       \
  class VORN_API CDBRelFilterExeNode_##Name final : public CExeNode_##Name, public CDBRelFilterExeNode {   \
   public:                                                                                                 \
    CDBRelFilterExeNode_##Name(CDBRelFilterDefineExeNode* define, CDBField** fields, int32_t fieldCount,   \
                               CExeNode* index)                                                            \
        : CDBRelFilterExeNode(define, fields, fieldCount, index) {}                                        \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                               \
    EXEVO_FOLD_WITH_FRAME_ONLY(Name)                                                                       \
                                                                                                           \
   protected:                                                                                              \
    T Calc##Name(CExeNodeRuntimeInfo* info) override;                                                      \
  };

VORN_RELFILTER_READ(Int, int32_t)
VORN_RELFILTER_READ(Int64, int64_t)
VORN_RELFILTER_READ(Double, double)
VORN_RELFILTER_READ(Bool, bool)
VORN_RELFILTER_READ(String, exevo::ObjRef)
VORN_RELFILTER_READ(Stream, exevo::ObjRef)
VORN_RELFILTER_READ(Curve2d, exevo::ObjRef)
VORN_RELFILTER_READ(Curve3d, exevo::ObjRef)
VORN_RELFILTER_READ(Surface, exevo::ObjRef)
VORN_RELFILTER_READ(Polygon, exevo::ObjRef)
VORN_RELFILTER_READ(Body, exevo::ObjRef)
VORN_RELFILTER_READ(Vector2d, exevo::Vec2d)
VORN_RELFILTER_READ(Vector3d, exevo::Vec3d)
VORN_RELFILTER_READ(Box, exevo::Box3d)
#undef VORN_RELFILTER_READ

// A field over the whole set, handed to native functions as a field view.
class VORN_API CDBRelFilterExeNode_FieldView final : public CExeNode,
                                                     public CDBRelFilterDefineRef,
                                                     public CDBFieldPath {
 public:
  CDBRelFilterExeNode_FieldView(CDBRelFilterDefineExeNode* define, CDBField** fields, int32_t fieldCount)
      : CDBRelFilterDefineRef(define), CDBFieldPath(fields, fieldCount) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  // A new field view for the caller to delete; it shares this node's path
  // and points into the run's frame.
  CDBFieldView* CreateFieldView(CExeNodeRuntimeInfo* info) const;
};

// The hidden leading arguments of a "Field_" native called on a listed
// record: the path's last field and the record it reaches from the
// index-th listed record (null when there is none); the record is freed
// after the call.
class VORN_API CFieldRecordParamExeNode_Filter final : public CParamExeNode, public CDBRelFilterExeNode {
 public:
  // Takes ownership of next, fields (new[]) and index.
  CFieldRecordParamExeNode_Filter(CExeNode* next, CDBRelFilterDefineExeNode* define, CDBField** fields,
                                  int32_t fieldCount, CExeNode* index)
      : CParamExeNode(nullptr, next, 16, 16), CDBRelFilterExeNode(define, fields, fieldCount, index) {}
  void Execute(CExeNodeRuntimeInfo* info) override;
  void FreeData(void* address) override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
};

// Field values as script values; the empty value of the type for a null
// record. The record is the caller's.
exevo::ObjRef ReadStringValue(CDBField* field, CDBRecord* record);
exevo::ObjRef ReadStreamValue(CDBField* field, CDBRecord* record);

}  // namespace qor
