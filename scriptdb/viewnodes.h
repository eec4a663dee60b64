// View and model nodes: how a script passes related records to a native
// function. For each call the parameter node asks a view node for a fresh
// view object (CreateView) and hands it back after the call (FreeView); a
// model node makes one model of all its view nodes.
//
// A filter view lists the records of a relation filter's slot; a this-record
// view lists the current record alone (in a script of a property table,
// which has no record slot, the table's single record). The registered forms
// let the host's callbacks make the object, whose CDBView part the node then
// fills. View and model nodes compute no script value.
//
// Ownership: a view node owns its columns (paths, names, lengths, flags)
// and the views point at them, so a view must not outlive its node. A
// registered filter view hands the array of record views it made to the
// host's creator, which takes it over with the views in it (its freer is the
// place to delete them, through CDBView's virtual destructor, and the array
// with delete[]).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/regview.h"
#include "compiler/relfunc.h"
#include "platform/exevo/childnodes.h"
#include "platform/exevo/exenode.h"
#include "scriptdb/recordview.h"
#include "scriptdb/relfilter.h"
#include "vorn/vornexport.h"

namespace qor {

// A view passed to a relation function takes the flags of the field views
// the calculation depends on.
class VORN_API CDBViewExeNode : public IRelationViewArgument {
 public:
  // Takes over the arrays: count paths (each a new[] array), names (each a
  // new[] text or null; the array itself may be null) and path lengths.
  CDBViewExeNode(CDBField*** paths, WChar** names, int32_t* pathLengths, int32_t count);
  ~CDBViewExeNode() override;
  CDBViewExeNode(const CDBViewExeNode&) = delete;
  CDBViewExeNode& operator=(const CDBViewExeNode&) = delete;

  // Makes the object the native function receives; stores its CDBView part
  // in view.
  virtual void* CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) = 0;
  // Frees what CreateView returned: a library view is deleted.
  virtual void FreeView(void* object);

  int32_t FieldViewCount() const override { return m_FieldViewCount; }
  CDBField** FieldViewPath(int32_t i) const { return m_FieldViewFields[i]; }
  int32_t FieldViewLength(int32_t i) const { return m_FieldViewFieldCounts[i]; }
  const WChar* FieldViewName(int32_t i) const { return m_FieldViewNames ? m_FieldViewNames[i] : nullptr; }
  // One flag per field view read by the called function (takes over a new[]
  // array of FieldViewCount() bytes); null: all are read.
  void SetUsedFieldViews(uint8_t* flags) override;
  const uint8_t* UsedFieldViews() const { return m_UsedFieldViews; }

 protected:
  // Points the view's columns at this node's.
  void FillColumns(CDBView& view) const;
  // Deep copies of the columns and flags, for clones.
  void CopyColumnsTo(CDBField***& paths, WChar**& names, int32_t*& lengths) const;
  void CopyFlagsTo(CDBViewExeNode& copy) const;

  CDBField*** m_FieldViewFields;
  WChar** m_FieldViewNames;
  int32_t* m_FieldViewFieldCounts;
  uint8_t* m_UsedFieldViews = nullptr;
  int32_t m_FieldViewCount;
};

class VORN_API CDBRelFilterExeNode_View : public CDBViewExeNode, public CExeNode, public CDBRelFilterDefineRef {
 public:
  CDBRelFilterExeNode_View(CDBRelFilterDefineExeNode* define, CDBField*** paths, WChar** names,
                           int32_t* pathLengths, int32_t count);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  void* CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) override;
};

class CThisRecordExeNode_Register;

class VORN_API CDBRelFilterExeNode_RegisterDBView final : public CDBRelFilterExeNode_View {
 public:
  // Takes over the record nodes and their paths and lengths; the name stays
  // the registration's.
  CDBRelFilterExeNode_RegisterDBView(RegViewCreateFunc create, RegReleaseFunc release, const WChar* regViewName,
                                     CDBRelFilterDefineExeNode* define, CDBField*** paths, WChar** names,
                                     int32_t* pathLengths, int32_t count, int32_t recordNodeCount,
                                     CThisRecordExeNode_Register** recordNodes, CDBField*** recordNodeFields,
                                     int32_t* recordNodeFieldCounts);
  ~CDBRelFilterExeNode_RegisterDBView() override;
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void* CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) override;
  void FreeView(void* object) override;
  const WChar* RegViewName() const { return m_RegViewName; }
  int32_t RecordNodeCount() const { return m_RecordNodeCount; }

 private:
  RegViewCreateFunc m_CreateViewFunc;
  RegReleaseFunc m_FreeViewFunc;
  int32_t m_RecordNodeCount;
  CThisRecordExeNode_Register** m_RecordNodes;
  CDBField*** m_RecordNodeFields;
  int32_t* m_RecordNodeFieldCounts;
  const WChar* m_RegViewName;
};

class VORN_API CThisRecordExeNode_View : public CDBViewExeNode, public CExeNode {
 public:
  // recordOffset -111111111: the script's table is a property table and the
  // view lists its single record.
  CThisRecordExeNode_View(int32_t recordOffset, CDBField*** paths, WChar** names, int32_t* pathLengths,
                          int32_t count);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  void* CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) override;
  int32_t RecordOffset() const { return m_RecordOffset; }

 protected:
  // Puts the current record into the node's one-entry list (none when the
  // slot holds no record).
  void UpdateOwnList(CExeNodeRuntimeInfo* info);

  DBRelGraphRecordFromList m_OwnFromList;
  DBRelGraphRecordFromItem m_OwnItem;
  int32_t m_RecordOffset;
};

class VORN_API CThisRecordExeNode_Register final : public CThisRecordExeNode_View {
 public:
  CThisRecordExeNode_Register(RegRecordCreateFunc create, RegReleaseFunc release, int32_t recordOffset,
                              CDBField*** paths, WChar** names, int32_t* pathLengths, int32_t count);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void* CreateView(CExeNodeRuntimeInfo* info, CDBView*& view) override;
  void FreeView(void* object) override;

 private:
  RegRecordCreateFunc m_CreateViewFunc;
  RegReleaseFunc m_FreeViewFunc;
};

// A model of view nodes (its children, in order), each under a name.
class VORN_API CDBModelExeNode final : public CExeNode, public CMultiChildExeNode {
 public:
  explicit CDBModelExeNode(int32_t capacity);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo*) override {}
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  // Takes over name (a new[] text, or null) and the view node.
  void AddView(WChar* name, CExeNode* viewNode);
  const WChar* ViewName(int32_t index) const { return m_ViewNames[static_cast<size_t>(index)].get(); }
  // A new model for the caller to delete; its views are named with this
  // node's texts, so it must not outlive the node.
  void* CreateModel(CExeNodeRuntimeInfo* info);

 private:
  std::vector<std::unique_ptr<WChar[]>> m_ViewNames;
};

// A new[] copy of a text (null for null).
VORN_API WChar* DuplicateViewName(const WChar* name);

}  // namespace qor
