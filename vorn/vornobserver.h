// Observers and callbacks a host registers on a database, its tables and
// its fields. The library calls them; it never deletes them. All observer
// operations do nothing unless the host overrides them.
#pragma once

#include <cstdint>

namespace qor {

class CDBTable;
class CDBField;
class CDBRecord;

class CDBObserver {
 public:
  CDBObserver() = default;
  CDBObserver(const CDBObserver&) = default;
  CDBObserver& operator=(const CDBObserver&) = default;
  virtual ~CDBObserver() = default;

  // Calls received in the current dispatch; 0 between dispatches.
  int32_t CallCount() const { return callCount_; }
  void SetCallCount(int32_t count) { callCount_ = count; }

 private:
  int32_t callCount_ = 0;
};

class CAddRecordObserver : public CDBObserver {
 public:
  virtual void BeforeAddRecord(CDBTable* /*table*/) {}
  virtual void AfterAddRecord(CDBTable* /*table*/, CDBRecord* /*record*/) {}
};

class CDeleteRecordObserver : public CDBObserver {
 public:
  virtual void BeforeDeleteRecord(CDBTable* /*table*/, CDBRecord* /*record*/) {}
  virtual void AfterDeleteRecord(CDBTable* /*table*/) {}
};

class CUpdateRecordObserver : public CDBObserver {
 public:
  virtual void BeforeUpdateRecord(CDBTable* /*table*/, CDBField* /*field*/, CDBRecord* /*record*/) {}
  virtual void AfterUpdateRecord(CDBTable* /*table*/, CDBField* /*field*/, CDBRecord* /*record*/) {}
};

// Command types of record changes: 2 added, 3 cell changed, 4 deleted.
inline constexpr int kAddRecordCommandType = 2;
inline constexpr int kUpdateRecordCommandType = 3;
inline constexpr int kDeleteRecordCommandType = 4;

class CCommandLogCallback {
 public:
  CCommandLogCallback() = default;
  CCommandLogCallback(const CCommandLogCallback&) = default;
  CCommandLogCallback& operator=(const CCommandLogCallback&) = default;
  virtual ~CCommandLogCallback() = default;
  // true: the change must not be recorded. field is null for types 2 and 4.
  virtual bool NeedPauseCmdLog(int commandType, CDBRecord* record, CDBField* field) = 0;

  CCommandLogCallback* next = nullptr;
};

enum NeedCalculateType : int32_t {
  NEEDCALC_CALCULATE = 0,
  NEEDCALC_SETNULL = 1,
  NEEDCALC_SKIP = 2,
};

class CAutoCalculatorCallback {
 public:
  CAutoCalculatorCallback() = default;
  CAutoCalculatorCallback(const CAutoCalculatorCallback&) = default;
  CAutoCalculatorCallback& operator=(const CAutoCalculatorCallback&) = default;
  virtual ~CAutoCalculatorCallback() = default;
  virtual NeedCalculateType AutoCalculate(CDBRecord* record, CDBField* field) = 0;
  CAutoCalculatorCallback* NextCallBack() const { return next; }

  CAutoCalculatorCallback* next = nullptr;
};

class CAddRebuildVertexCallback {
 public:
  virtual ~CAddRebuildVertexCallback() = default;
  // false: the dependent cell is not marked changed.
  virtual bool NeedAddRebuildVertex(CDBRecord* changedRecord, CDBField* changedField,
                                    CDBRecord* dependentRecord, CDBField* dependentField) = 0;
};

// A singly linked list of observers, newest first. The nodes belong to the
// list, the observers to the host; one observer may be listed twice.
// Not locked: hosts change lists outside edits and calculations.
template <typename Observer>
class ObserverList {
 public:
  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;
  ~ObserverList() { Clear(); }

  void Register(Observer* observer) { head_ = new Node{observer, head_}; }
  // Removes the first (newest) node holding the observer; nothing when none.
  void Unregister(Observer* observer) {
    for (Node** link = &head_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->observer != observer) continue;
      Node* gone = *link;
      *link = gone->next;
      delete gone;
      return;
    }
  }
  void Clear() {
    while (head_ != nullptr) {
      Node* gone = head_;
      head_ = gone->next;
      delete gone;
    }
  }
  bool Empty() const { return head_ == nullptr; }
  // Calls fn(observer) in list order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Node* n = head_; n != nullptr; n = n->next) fn(n->observer);
  }

 private:
  struct Node {
    Observer* observer;
    Node* next;
  };
  Node* head_ = nullptr;
};

}  // namespace qor
