// Table queries: a condition text compiled as a query condition for this
// table, run by the database's query optimizer, the matches appended in row
// order. A text that does not compile, or that names other tables through
// table definitions, answers false and leaves the list as it was.
#include <memory>
#include <optional>
#include <string>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/tokens.h"
#include "compiler/vorncompiler.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/os/text.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/queryoptimizer.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// Ends the run however the query leaves.
class RunScope {
 public:
  explicit RunScope(CExeNodeRuntimeInfo& run, int32_t size) : run_(run) { run_.BeginRun(size); }
  ~RunScope() { run_.EndRun(); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  CExeNodeRuntimeInfo& run_;
};

}  // namespace

bool CDBTable::Query(const WChar* condition, CFileAddressList* list, bool instanceOnly) {
  if (condition == nullptr || list == nullptr) return false;
  std::unique_ptr<CCompilerInfo> unit(g_Compiler.Compile(condition, Database(), this, nullptr, START_QUERY));
  if (unit == nullptr) return false;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  if (value == nullptr || IsErrorInfo(value) || unit->FirstTableDefine() != nullptr) return false;
  std::unique_ptr<CExeNode> node(value->GetExeNode(true));
  if (node == nullptr) return false;
  const int slot = unit->MainTableOffset();
  CDBQueryOptimizer* optimizer =
      storage_.database != nullptr ? storage_.database->QueryOptimizer() : DefaultQueryOptimizer();
  CExeNodeRuntimeInfo run;
  RunScope scope(run, static_cast<int32_t>(unit->GlobalSize()));
  CExeNode* root = node.release();
  std::unique_ptr<CDBTableQueryInfo> plan;
  CFileAddressList part;
  try {
    plan.reset(optimizer->GetQueryInfo(root, slot));
    optimizer->Query(this, plan.get(), root, &run, slot, nullptr, nullptr, &part, instanceOnly);
  } catch (...) {
    delete root;
    throw;
  }
  delete root;
  SortByRecordNo(part);
  list->Append(part);
  return true;
}

bool CDBTable::Query(const char* condition, CFileAddressList* list, bool instanceOnly) {
  if (condition == nullptr) return false;
  // The narrow form is code page 936, strictly: a text that does not
  // convert is not a condition.
  const std::optional<std::u16string> wide = os::GbkToUtf16(condition);
  if (!wide.has_value()) return false;
  return Query(wide->c_str(), list, instanceOnly);
}

}  // namespace qor
