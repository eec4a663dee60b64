// The execution nodes through which compiled scripts read and write fields.
//
// A read starts at the record held in an 8-byte slot of the run's global
// area (or, for the slot value kExeUnpatchedOffset, at the single record of
// the first field's property table), follows the foreign keys of its path
// and reads the last field on the record reached. A foreign key that is null
// or maps no record ends the walk, and the read yields its type's empty
// value. Handles the walk creates are freed as soon as the read is done,
// also when the read throws; the start record is never freed.
//
// The calculation engine and the query optimizer find field reads by class
// (CDBFieldExeNode) and read m_Fields, m_FieldCount and m_RecordOffset.
// Nodes are not copyable; trees copy by Clone, which gives each copy its own
// path array.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/exevo/childnodes.h"
#include "platform/exevo/typednodes.h"
#include "platform/exevo/values.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CStream;

namespace qor {

class CDBField;
class CDBRecord;
class CDBTable;

// A stream value as scripts hold it: one reference on the stream.
class VORN_API CScriptStream final : public exevo::IObject {
 public:
  // Takes the caller's reference of stream (not null).
  explicit CScriptStream(CStream* stream) : m_Stream(stream) {}
  void AddRef() override;
  void Release() override;
  CStream* Stream() const { return m_Stream; }
  // A handle on a new script stream taking the caller's reference; null
  // for a null stream.
  static exevo::ObjRef Adopt(CStream* stream);

 private:
  ~CScriptStream() override;
  CStream* m_Stream;
  std::atomic<int32_t> m_Refs{1};
};

// The path a node walks. Owns m_Fields.
class VORN_API CDBFieldExeNode {
 public:
  // Takes ownership of fields (an array made with new[]).
  CDBFieldExeNode(CDBField** fields, int32_t fieldCount, int32_t recordOffset);
  virtual ~CDBFieldExeNode();
  CDBFieldExeNode(const CDBFieldExeNode&) = delete;
  CDBFieldExeNode& operator=(const CDBFieldExeNode&) = delete;

  // A new array with the same entries.
  CDBField** CloneFields() const;
  // Replaces the path by a copy of fields.
  void SetFields(CDBField* const* fields, int32_t fieldCount);
  CDBField* LastField() const { return m_Fields[m_FieldCount - 1]; }

  // The record the last field is read on, or null. With a path longer than
  // one field a result is a handle the caller frees.
  CDBRecord* GetRecord(CExeNodeRuntimeInfo* info) const;

  CDBField** m_Fields;
  int32_t m_FieldCount;
  int32_t m_RecordOffset;
};

// Records a caller on this thread keeps mapped for a while (the engine:
// the cell it wrote last and the one it is running). A walk that reaches one
// of them through the table it was mapped from hands out a copy of its
// handle, which binds the same bytes and releases nothing when freed,
// instead of mapping the record again. Scopes nest; only the innermost one
// lends. Lending never changes what a walk reads: the copy is what mapping
// the same address from the same table would give while the original stays
// mapped.
class VORN_API LentRecords {
 public:
  static constexpr int kSlots = 2;
  LentRecords();
  ~LentRecords();
  LentRecords(const LentRecords&) = delete;
  LentRecords& operator=(const LentRecords&) = delete;

  // Lends record, mapped from table, in slot (0 or 1) until the slot is
  // lent again or cleared; the caller keeps it mapped meanwhile.
  void Lend(int slot, CDBTable* table, CDBRecord* record);
  void Clear(int slot) { Lend(slot, nullptr, nullptr); }

  // A copy of the innermost scope's handle of the record at address mapped
  // from table, or null (none lent, or its copy is still out). The caller
  // frees it as any handle of a walk.
  static CDBRecord* Borrow(CDBTable* table, const FileAddress& address);

 private:
  struct Slot;
  Slot* slots_;
  LentRecords* outer_;
};

// The record stored in a slot.
class VORN_API CDBRecordExeNode {
 public:
  explicit CDBRecordExeNode(int32_t recordOffset) : m_RecordOffset(recordOffset) {}
  CDBRecord* GetRecord(CExeNodeRuntimeInfo* info) const;

  int32_t m_RecordOffset;
};

// Frees a handle the walk made (paths longer than one field).
class WalkRecord {
 public:
  WalkRecord(const CDBFieldExeNode& node, CExeNodeRuntimeInfo* info)
      : m_Record(node.GetRecord(info)), m_Owned(node.m_FieldCount > 1) {}
  ~WalkRecord();
  WalkRecord(const WalkRecord&) = delete;
  WalkRecord& operator=(const WalkRecord&) = delete;
  CDBRecord* Get() const { return m_Record; }

 private:
  CDBRecord* m_Record;
  bool m_Owned;
};

#define VORN_FIELD_READ(Name, Base, T)                                                  \
  class VORN_API CDBFieldExeNode_##Name final : public Base, public CDBFieldExeNode {    \
   public:                                                                              \
    CDBFieldExeNode_##Name(CDBField** fields, int32_t fieldCount, int32_t recordOffset) \
        : CDBFieldExeNode(fields, fieldCount, recordOffset) {}                          \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                            \
    EXEVO_FOLD_WITH_FRAME_ONLY(Name)                                                    \
                                                                                        \
   protected:                                                                           \
    T Calc##Name(CExeNodeRuntimeInfo* info) override;                                   \
  }

VORN_FIELD_READ(Int, CExeNode_Int, int32_t);
VORN_FIELD_READ(Int64, CExeNode_Int64, int64_t);
VORN_FIELD_READ(Double, CExeNode_Double, double);
VORN_FIELD_READ(Bool, CExeNode_Bool, bool);
VORN_FIELD_READ(String, CExeNode_String, exevo::ObjRef);
VORN_FIELD_READ(Stream, CExeNode_Stream, exevo::ObjRef);
VORN_FIELD_READ(Curve2d, CExeNode_Curve2d, exevo::ObjRef);
VORN_FIELD_READ(Curve3d, CExeNode_Curve3d, exevo::ObjRef);
VORN_FIELD_READ(Surface, CExeNode_Surface, exevo::ObjRef);
VORN_FIELD_READ(Polygon, CExeNode_Polygon, exevo::ObjRef);
VORN_FIELD_READ(Body, CExeNode_Body, exevo::ObjRef);
VORN_FIELD_READ(Vector2d, CExeNode_Vector2d, exevo::Vec2d);
VORN_FIELD_READ(Vector3d, CExeNode_Vector3d, exevo::Vec3d);
VORN_FIELD_READ(Coord3d, CExeNode_Coord3d, exevo::Coord3d);
VORN_FIELD_READ(Box, CExeNode_Box, exevo::Box3d);
VORN_FIELD_READ(FileAddress, CExeNode_FileAddress, FileAddress);
#undef VORN_FIELD_READ

// True for a missing record or a null cell.
class VORN_API CDBFieldExeNode_Null final : public CExeNode_Bool, public CDBFieldExeNode {
 public:
  CDBFieldExeNode_Null(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : CDBFieldExeNode(fields, fieldCount, recordOffset) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Bool)

 protected:
  bool CalcBool(CExeNodeRuntimeInfo* info) override;
};

// The table of the record the last field (a foreign key) refers to: the
// record's own table, which may derive from the key's table.
class VORN_API CDBFieldExeNode_GetTable final : public CExeNode_Pointer, public CDBFieldExeNode {
 public:
  CDBFieldExeNode_GetTable(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : CDBFieldExeNode(fields, fieldCount, recordOffset) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Pointer)

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};

// A path to a field that has no script value (view data, procedure and
// display fields): it names the field and reads nothing.
class VORN_API CDBFieldExeNode_Void final : public CExeNode, public CDBFieldExeNode {
 public:
  CDBFieldExeNode_Void(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : CDBFieldExeNode(fields, fieldCount, recordOffset) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
};

// Whether the cell is already settled in the running calculation; false
// outside one (and no calculation runs before the engine exists).
class VORN_API CIsInputDBFieldExeNode final : public CExeNode_Bool {
 public:
  CIsInputDBFieldExeNode(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : m_Path(fields, fieldCount, recordOffset) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  CDBField** CloneFields() const { return m_Path.CloneFields(); }
  const CDBFieldExeNode& Path() const { return m_Path; }
  EXEVO_FOLD_WITH_FRAME_ONLY(Bool)

 protected:
  bool CalcBool(CExeNodeRuntimeInfo* info) override;

 private:
  CDBFieldExeNode m_Path;
};

// The table of the record in the slot (the record's own table). Built over
// no slot (a property table's script), it yields that table and reads no
// frame.
class VORN_API CGetTableExeNode final : public CExeNode_Pointer, public CDBRecordExeNode {
 public:
  explicit CGetTableExeNode(int32_t recordOffset, CDBTable* table = nullptr)
      : CDBRecordExeNode(recordOffset), m_Table(table) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  EXEVO_FOLD_WITH_FRAME_ONLY(Pointer)

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;

 private:
  CDBTable* m_Table;
};

// ---- writes ------------------------------------------------------------------

// Writes one field of the slot's record through the inner road: no edit of
// its own, so the write joins the edit or calculation that is running. The
// offset must name a real slot.
class VORN_API CInnerSetDBFieldExeNode : public CExeNode, public COneChildExeNode {
 public:
  CInnerSetDBFieldExeNode(CExeNode* child, CDBField* field, int32_t recordOffset)
      : COneChildExeNode(child), m_Field(field), m_RecordOffset(recordOffset) {}
  EXEVO_NEVER_FOLD

  CDBField* m_Field;
  int32_t m_RecordOffset;

 protected:
  CDBRecord* SlotRecord(CExeNodeRuntimeInfo* info) const;
};

// Follows the path as the reads do and writes the last field through the
// public, undoable setter (an edit of its own, nested in any open one).
// Without a record nothing is evaluated or written; the setter's answer is
// not used.
class VORN_API CSetDBFieldExeNode : public CExeNode, public COneChildExeNode, public CDBFieldExeNode {
 public:
  CSetDBFieldExeNode(CExeNode* child, CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : COneChildExeNode(child), CDBFieldExeNode(fields, fieldCount, recordOffset) {}
  EXEVO_NEVER_FOLD
};

#define VORN_FIELD_WRITES(Name)                                                                      \
  class VORN_API CInnerSetDBFieldExeNode_##Name final : public CInnerSetDBFieldExeNode {              \
   public:                                                                                           \
    CInnerSetDBFieldExeNode_##Name(CExeNode* child, CDBField* field, int32_t recordOffset)           \
        : CInnerSetDBFieldExeNode(child, field, recordOffset) {}                                     \
    void Execute(CExeNodeRuntimeInfo* info) override;                                                \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                         \
  };                                                                                                 \
  class VORN_API CSetDBFieldExeNode_##Name final : public CSetDBFieldExeNode {                        \
   public:                                                                                           \
    CSetDBFieldExeNode_##Name(CExeNode* child, CDBField** fields, int32_t fieldCount,                \
                              int32_t recordOffset)                                                  \
        : CSetDBFieldExeNode(child, fields, fieldCount, recordOffset) {}                             \
    void Execute(CExeNodeRuntimeInfo* info) override;                                                \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                         \
  }

VORN_FIELD_WRITES(Bool);
VORN_FIELD_WRITES(Int);
VORN_FIELD_WRITES(Int64);
VORN_FIELD_WRITES(Double);
VORN_FIELD_WRITES(Vector2d);
VORN_FIELD_WRITES(Vector3d);
VORN_FIELD_WRITES(Box);
VORN_FIELD_WRITES(Curve2d);
VORN_FIELD_WRITES(Curve3d);
VORN_FIELD_WRITES(Surface);
VORN_FIELD_WRITES(Polygon);
VORN_FIELD_WRITES(Body);
VORN_FIELD_WRITES(String);
VORN_FIELD_WRITES(Stream);
#undef VORN_FIELD_WRITES

class VORN_API CInnerSetDBFieldExeNode_Null final : public CInnerSetDBFieldExeNode {
 public:
  CInnerSetDBFieldExeNode_Null(CDBField* field, int32_t recordOffset)
      : CInnerSetDBFieldExeNode(nullptr, field, recordOffset) {}
  void Execute(CExeNodeRuntimeInfo* info) override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
};

class VORN_API CSetDBFieldExeNode_Null final : public CSetDBFieldExeNode {
 public:
  CSetDBFieldExeNode_Null(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : CSetDBFieldExeNode(nullptr, fields, fieldCount, recordOffset) {}
  void Execute(CExeNodeRuntimeInfo* info) override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
};

// A new path array holding count entries of fields.
CDBField** CopyFieldPath(CDBField* const* fields, int32_t count);

// The typed read of the last field of path (copied) by its type; null for
// a type that has no read (ID, coedge list, variant).
VORN_API CExeNode* NewFieldReadNode(CDBField* const* path, int32_t count, int32_t recordOffset);

}  // namespace qor
