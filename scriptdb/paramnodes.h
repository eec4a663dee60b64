// Arguments that pass database objects to natives, and the constant nodes
// of the database, a table, a filter manager and a view-state set.
//
// A field-record parameter writes two places (the path's last field, then
// the record the path reaches, null when a key on the way is null); a
// this-field-record parameter writes one, a CThisFieldRecord made for the
// call. FreeData after the call releases what Execute made: a record the
// walk mapped (never the slot's own record or a property record) and the
// this-field-record handle.
#pragma once

#include <atomic>

#include "platform/exevo/constnodes.h"
#include "platform/exevo/paramnodes.h"
#include "scriptdb/fieldnodes.h"

namespace qor {

class CDatabase;
class CFilterManager;
class CThisFieldRecord;
class CViewStateSet;

class VORN_API CFieldRecordParamExeNode_Field : public CParamExeNode, public CDBFieldExeNode {
 public:
  // Takes ownership of next and of fields (an array made with new[]).
  CFieldRecordParamExeNode_Field(CExeNode* next, CDBField** fields, int32_t fieldCount, int32_t recordOffset)
      : CFieldRecordParamExeNode_Field(next, fields, fieldCount, recordOffset, 16) {}
  void Execute(CExeNodeRuntimeInfo* info) override;
  void FreeData(void* address) override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 protected:
  CFieldRecordParamExeNode_Field(CExeNode* next, CDBField** fields, int32_t fieldCount, int32_t recordOffset,
                                 int32_t argSize)
      : CParamExeNode(nullptr, next, argSize, argSize), CDBFieldExeNode(fields, fieldCount, recordOffset) {}
  // Frees a record the walk mapped (paths longer than one field).
  void ReleaseRecord(CDBRecord* record) const;
};

// The handle of the cell a "ThisFieldRecord_" native writes; it counts as no
// read of the cell. The node lends one handle of its own, noted live once,
// instead of making one per call: between calls it names no cell, so it
// writes nothing. A call made while the node's handle is lent (a nested run
// of the same tree) gets a handle of its own.
class VORN_API CThisFieldRecordParamExeNode final : public CFieldRecordParamExeNode_Field {
 public:
  CThisFieldRecordParamExeNode(CExeNode* next, CDBField** fields, int32_t fieldCount, int32_t recordOffset);
  ~CThisFieldRecordParamExeNode() override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  void FreeData(void* address) override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 private:
  CThisFieldRecord* m_Handle = nullptr;  // owned; made on the first call
  std::atomic<bool> m_Lent{false};
};

// Whether handle is the one a this-field-record parameter lent for the
// native call running on this thread: such a handle is live without asking
// the process-wide handle registry.
bool IsLentThisFieldRecord(const void* handle);

// Field views, views and models made for one native call: Execute writes
// the new object (one place), FreeData deletes it (a registered view or
// record goes to the host's freer). A script function gets a null place: a
// script cannot read these objects.
class VORN_API CObjectParamExeNode : public CParamExeNode {
 public:
  void Execute(CExeNodeRuntimeInfo* info) override;
  void FreeData(void* address) override;
  void StoreScriptArg(CExeNodeRuntimeInfo* info) override;

 protected:
  CObjectParamExeNode(CExeNode* value, CExeNode* next) : CParamExeNode(value, next, 8, 8) {}
  virtual void* Create(CExeNodeRuntimeInfo* info) = 0;
  virtual void Release(void* object) = 0;
};

class VORN_API CFieldViewParamExeNode final : public CObjectParamExeNode {
 public:
  // Takes both; value is a CDBRelFilterExeNode_FieldView.
  CFieldViewParamExeNode(CExeNode* value, CExeNode* next) : CObjectParamExeNode(value, next) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 private:
  void* Create(CExeNodeRuntimeInfo* info) override;
  void Release(void* object) override;
};

class VORN_API CViewParamExeNode final : public CObjectParamExeNode {
 public:
  // Takes both; value is a view node (a CDBViewExeNode).
  CViewParamExeNode(CExeNode* value, CExeNode* next) : CObjectParamExeNode(value, next) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 private:
  void* Create(CExeNodeRuntimeInfo* info) override;
  void Release(void* object) override;
};

class VORN_API CModelParamExeNode final : public CObjectParamExeNode {
 public:
  // Takes both; value is a CDBModelExeNode.
  CModelParamExeNode(CExeNode* value, CExeNode* next) : CObjectParamExeNode(value, next) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 private:
  void* Create(CExeNodeRuntimeInfo* info) override;
  void Release(void* object) override;
};

#define VORN_OBJECT_CONST(Class, Type)                                                    \
  class VORN_API Class final : public CConstExeNode_Pointer {                             \
   public:                                                                                \
    explicit Class(Type* object) : CConstExeNode_Pointer(static_cast<void*>(object)) {}   \
  }

VORN_OBJECT_CONST(CDatabaseExeNode, CDatabase);
VORN_OBJECT_CONST(CTableExeNode, CDBTable);
VORN_OBJECT_CONST(CFilterManagerExeNode, CFilterManager);
VORN_OBJECT_CONST(CViewStateSetExeNode, CViewStateSet);
#undef VORN_OBJECT_CONST

}  // namespace qor
