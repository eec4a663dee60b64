// The executor views that need the binding's node classes: a relation
// filter's query view. The binding also tells executors, which stand in the
// schema family, which nodes declare filters or read their own record, and
// lends them streams as scripts hold them.
#pragma once

#include <cstdint>
#include <memory>

#include "field/scriptexec.h"
#include "table/queryoptimizer.h"
#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CDBRelFilterDefineExeNode;

// The filter table's records for which the filter's condition holds with
// the record the executor runs on. Keeps its own planned copy of the
// condition; read only after construction.
class VORN_API CDBExecutorView_Query final : public CDBExecutorView {
 public:
  CDBExecutorView_Query(CDBExecutor* executor, CDBRelFilterDefineExeNode* define);
  ~CDBExecutorView_Query() override;
  void GetRequiredRecords(CDBRecord* record, CFileAddressList* list) override;
  int32_t FillSlot() const override;
  const CExeNode* DefineNode() const override;

  // The declaration in the executor's tree (not owned).
  CDBRelFilterDefineExeNode* Define() const { return define_; }
  CExeNode* Condition() const { return condition_.get(); }
  // Null when no index serves the condition.
  CDBTableQueryInfo* QueryInfo() const { return info_.get(); }

 private:
  CDBRelFilterDefineExeNode* define_;
  std::unique_ptr<CExeNode> condition_;
  std::unique_ptr<CDBTableQueryInfo> info_;
};

// Installs the binding into executors; runs when the library loads, and is
// idempotent for programs that link the archives.
VORN_API void InstallExecutorBinding();

}  // namespace qor
