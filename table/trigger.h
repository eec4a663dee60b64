// A named script run on a record event: after-add and before-delete
// triggers of a table, before- and after-update triggers of a field. The
// object maps its TriggerStru for its whole life; the compiled executor is
// attached by the compiler later.
#pragma once

#include <functional>
#include <memory>

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CDBTable;
class CDBField;
struct TableStorage;

class VORN_API CDBTrigger {
 public:
  // Takes over the mapping of stru (released by the destructor).
  CDBTrigger(CBlock* block, const FileAddress& address, TriggerStru* stru, CDBTable* table,
             CDBField* field);
  // Frees the rest of its chain too, one trigger after the other.
  ~CDBTrigger();
  CDBTrigger(const CDBTrigger&) = delete;
  CDBTrigger& operator=(const CDBTrigger&) = delete;

  const WChar* Name() const { return stru_->name; }
  TriggerStru* Stru() const { return stru_; }
  const FileAddress& Addr() const { return address_; }
  CDBTable* Table() const { return table_; }
  CDBField* Field() const { return field_; }
  // Each trigger owns the next one of its chain; the chain's owner holds
  // the first.
  CDBTrigger* Next() const { return next_.get(); }
  void SetNext(std::unique_ptr<CDBTrigger> next) { next_ = std::move(next); }
  std::unique_ptr<CDBTrigger> TakeNext() { return std::move(next_); }
  const WChar* MapCode();
  void UnmapCode();
  void SetDataChanged();
  // Inside a file atom: the name cut at 127 characters. Uniqueness is the
  // caller's concern.
  void SetName(const WChar* name);
  // Inside a file atom: the stored text replaced (freed for an empty text).
  bool StoreCode(const WChar* text);
  // Stores a new text. A database without relationship support refuses
  // with a message in errors and changes nothing. The text is not compiled
  // yet: compile has no effect until the compiler joins.
  void SetCode(const WChar* text, CCompilerErrorList& errors, bool compile);

 private:
  // The files of the trigger's table (none without a table).
  TableStorage Storage() const;

  CDBTable* table_;
  CDBField* field_;
  CBlock* block_;
  FileAddress address_;
  TriggerStru* stru_;
  std::unique_ptr<CDBTrigger> next_;
};

// Appends a new empty trigger of table (and field, for a field's chain) to
// a stored chain and its loaded list, inside file atoms; markChanged runs
// once the stored head may have changed. Null when the block refuses the
// descriptor.
CDBTrigger* AppendTriggerToChain(const TableStorage& storage, CDBTable* table, CDBField* field,
                                 std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead,
                                 const std::function<void()>& markChanged);
// Unlinks and frees a trigger of that chain; one not in it is ignored.
void RemoveTriggerFromChain(const TableStorage& storage, std::unique_ptr<CDBTrigger>& head,
                            FileAddress& storedHead, CDBTrigger* trigger,
                            const std::function<void()>& markChanged);

}  // namespace qor
