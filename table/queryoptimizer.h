// Planning and running query conditions: compiled trees of execution nodes
// that answer a bool for the record placed in the frame's record slot.
//
// A plan (CDBTableQueryInfo) holds one item per top-level `or` branch with
// its record-independent guards and at most one index condition. The
// planner does not make items yet, so every plan is empty and Query takes
// the plain road: a condition that reads no record is evaluated once, any
// other on every record listed. Either way the whole condition decides for
// each record, so an index may later narrow the candidates without
// changing a result.
//
// A database uses the optimizer its host registered, or the one shared
// default (DefaultQueryOptimizer). Optimizers keep no state of their own;
// plans and extra information belong to the caller.
//
// Thread use: a query runs on the caller's thread; a plan and its condition
// tree serve one query at a time.
#pragma once

#include <memory>
#include <vector>

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CExeNode;
class CExeNodeRuntimeInfo;
class CFileAddressList;

namespace qor {

class CDBField;
class CDBRecord;
class CDBTable;

// The frame slot of a condition that reads no record of the table.
inline constexpr int kNoRecordSlot = -111111111;

// Data a host-registered optimizer attaches to a query; the default makes none.
class VORN_API CDBQueryExtraInfo {
 public:
  virtual ~CDBQueryExtraInfo() = default;
  void* m_data = nullptr;
};

// Decides, before the condition, whether a record may be answered at all.
class VORN_API CDBQueryPrecondition {
 public:
  virtual ~CDBQueryPrecondition() = default;
  virtual bool Accept(CDBRecord* record) = 0;
};

// One branch: its guards, then the index condition (nodes of the tree).
class VORN_API CDBTableQueryInfoItem {
 public:
  CDBTableQueryInfoItem(int guardCount, int conditionCount, int tag);
  virtual ~CDBTableQueryInfoItem() = default;
  int m_tag;
  int m_guardCount;
  int m_conditionCount;
  std::unique_ptr<CExeNode*[]> m_nodes;
};

// The plan, one item per branch from left to right; empty: no index serves.
class VORN_API CDBTableQueryInfo {
 public:
  virtual ~CDBTableQueryInfo() = default;
  void Clear() { m_items.clear(); }
  std::vector<std::unique_ptr<CDBTableQueryInfoItem>> m_items;
};

class VORN_API CDBQueryOptimizer {
 public:
  virtual ~CDBQueryOptimizer() = default;
  virtual CDBQueryExtraInfo* GetQueryExtraInfo(WChar* name, CExeNode* condition);
  virtual CDBQueryExtraInfo* GetRebuildExtraInfo(WChar* name, CExeNode* condition);
  virtual bool IgnoreRebuildInfo(CDBField* field);

  // The plan of a condition whose record sits in recordSlot; never null,
  // owned by the caller. Planning may replace the root, hence the reference.
  CDBTableQueryInfo* GetQueryInfo(CExeNode*& condition, int recordSlot);
  // Appends to result the records of table (and, unless instanceOnly, of
  // its derived tables) that precondition (when given) accepts and for
  // which condition holds. The caller has begun the run of frame with the
  // slots the condition reads. Exceptions of the nodes pass through, with
  // result as it was.
  void Query(CDBTable* table, CDBTableQueryInfo* plan, CExeNode* condition, CExeNodeRuntimeInfo* frame,
             int recordSlot, CDBQueryPrecondition* precondition, CDBQueryExtraInfo* extra,
             CFileAddressList* result, bool instanceOnly);
};

class VORN_API CDBDefaultQueryOptimizer final : public CDBQueryOptimizer {
 public:
  ~CDBDefaultQueryOptimizer() override = default;
};

// The process-wide default, made on first use and kept until the library
// unloads.
VORN_API CDBQueryOptimizer* DefaultQueryOptimizer();

}  // namespace qor
