// The relation views of a calculator and the rebuild infos of its relation
// filters.
//
// A view answers two questions: which records the script needs for a
// calculated record (GetRequiredRecords, when the calculator runs) and which
// calculated records must run again when a record the view yields changes
// (GetAffectedRecords, the dependency search). A query view is a relation
// filter: its records change when a field its condition reads changes, and
// each such field is watched by a rebuild info that the database files in
// its rebuild-info hash.
//
// A query view keeps two copies of the filter condition, one planned for
// each direction, so neither question plans the condition again. Views and
// infos are built when a calculator is built and only read afterwards; each
// question runs its own frame.
#pragma once

#include <cstdint>
#include <memory>

#include "field/scriptexec.h"
#include "table/queryoptimizer.h"
#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CDBRelFilterDefineExeNode;

class VORN_API CDBRelView_ThisRecord final : public CDBRelView {
 public:
  explicit CDBRelView_ThisRecord(CDBFieldCalculator* calculator);
  int Type() const override { return RELVIEW_THISRECORD; }
  void GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) override;
  void GetAffectedRecords(CDBRecord* record, CFileAddressList* list) override;
};

class VORN_API CDBRelView_PropTable final : public CDBRelView {
 public:
  CDBRelView_PropTable(CDBFieldCalculator* calculator, CDBTable* propTable);
  int Type() const override { return RELVIEW_PROPTABLE; }
  void GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) override;
  void GetAffectedRecords(CDBRecord* record, CFileAddressList* list) override;
};

class VORN_API CDBRelView_Query final : public CDBRelView, public CDBQueryPrecondition {
 public:
  CDBRelView_Query(CDBFieldCalculator* calculator, CDBRelFilterDefineExeNode* define);
  ~CDBRelView_Query() override;
  int Type() const override { return RELVIEW_QUERY; }
  // The filter table's records for which the condition holds with the
  // calculated record.
  void GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) override;
  // The calculated records, computed by this view's calculator, whose
  // condition holds with the record.
  void GetAffectedRecords(CDBRecord* record, CFileAddressList* list) override;
  int32_t FillSlot() const override;
  const CExeNode* DefineNode() const override;
  // Admits a calculated record whose cell this view's calculator computes.
  bool Accept(CDBRecord* record) override;
  // Asks the query optimizer for the extra infos of a registered view,
  // once.
  void InitQueryExtraInfo(WChar* text);

  CDBRelFilterDefineExeNode* Define() const { return define_; }
  CExeNode* RequiredCondition() const { return requiredCondition_.get(); }
  CExeNode* AffectedCondition() const { return affectedCondition_.get(); }

 private:
  void BuildRebuildInfos(CExeNode* node);
  int32_t FrameSize() const;

  CDBRelFilterDefineExeNode* define_;
  std::unique_ptr<CExeNode> requiredCondition_;
  std::unique_ptr<CDBTableQueryInfo> requiredInfo_;
  std::unique_ptr<CExeNode> affectedCondition_;
  std::unique_ptr<CDBTableQueryInfo> affectedInfo_;
  std::unique_ptr<CDBQueryExtraInfo> requiredExtra_;
  std::unique_ptr<CDBQueryExtraInfo> affectedExtra_;
};

// The calculated field's table, the table of its owner field.
CDBTable* CalculatedTable(const CDBRelView* view);

// The calculated record itself when its table is exactly the calculated
// field's table.
class VORN_API CDBRelViewRebuildInfo_Calculator final : public CDBRelViewRebuildInfo {
 public:
  using CDBRelViewRebuildInfo::CDBRelViewRebuildInfo;
  int Type() const override { return REBUILDINFO_CALCULATOR; }
  void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) override;
};

// A filter-table record: the calculated records that may select or drop it.
class VORN_API CDBRelViewRebuildInfo_Filter final : public CDBRelViewRebuildInfo {
 public:
  using CDBRelViewRebuildInfo::CDBRelViewRebuildInfo;
  int Type() const override { return REBUILDINFO_FILTER; }
  void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) override;
};

// A property-table field: every record of the calculated table and its
// derived tables.
class VORN_API CDBRelViewRebuildInfo_Prop final : public CDBRelViewRebuildInfo {
 public:
  using CDBRelViewRebuildInfo::CDBRelViewRebuildInfo;
  int Type() const override { return REBUILDINFO_PROP; }
  void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) override;
};

// Watches fk of a path read through the foreign keys f0..f(k-1).
class VORN_API CDBRelViewRebuildInfo_Indirect : public CDBRelViewRebuildInfo {
 public:
  // Copies the prefix path[0..length-1]; the watched field is path[length].
  CDBRelViewRebuildInfo_Indirect(CDBRelView* owner, CDBField* const* path, int length);
  bool SameRebuildInfo(const CDBRelViewRebuildInfo* other) const override;
  int PrefixLength() const { return length_; }
  CDBField* PrefixField(int i) const { return prefix_[static_cast<size_t>(i)]; }
  // Follows the prefix forward from a record of f0's table; stops at the
  // first reference that leads nowhere (page -1) and gives that address.
  FileAddress GetRealRecAddr(const FileAddress& address) const;

 protected:
  // The records of f0's table that reach the changed record through the
  // prefix, walked backwards.
  void WalkBack(CDBRecord* changed, CFileAddressList* list) const;

 private:
  std::unique_ptr<CDBField*[]> prefix_;
  int length_;
};

class VORN_API CDBRelViewRebuildInfo_Calculator_Indirect final : public CDBRelViewRebuildInfo_Indirect {
 public:
  using CDBRelViewRebuildInfo_Indirect::CDBRelViewRebuildInfo_Indirect;
  int Type() const override { return REBUILDINFO_CALCULATOR_INDIRECT; }
  void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) override;
};

class VORN_API CDBRelViewRebuildInfo_Filter_Indirect final : public CDBRelViewRebuildInfo_Indirect {
 public:
  using CDBRelViewRebuildInfo_Indirect::CDBRelViewRebuildInfo_Indirect;
  int Type() const override { return REBUILDINFO_FILTER_INDIRECT; }
  void GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) override;
};

}  // namespace qor
