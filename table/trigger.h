// A named script run on a record event: after-add and before-delete
// triggers of a table, before- and after-update triggers of a field. The
// object maps its TriggerStru for its whole life and owns the executor its
// text compiled into (none for an empty text or one that did not compile).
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
class CDBExecutor;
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
  // Stores a new text, compiled when asked; a text that does not compile is
  // stored without an executor. A database without relationship support
  // refuses with a message in errors and changes nothing. Compile errors
  // reach errors only while the database cares about them.
  void SetCode(const WChar* text, CCompilerErrorList& errors, bool compile);
  // Stores the text and takes the executor (null: none).
  void SetExecutor(const WChar* text, std::unique_ptr<CDBExecutor> executor);
  // Recompiles the stored text.
  void CompileCode(CCompilerErrorList& errors);
  CDBExecutor* Executor() const { return executor_.get(); }

 private:
  // The files of the trigger's table (none without a table).
  TableStorage Storage() const;
  std::unique_ptr<CDBExecutor> Compile(const WChar* text, CCompilerErrorList& errors);
  bool RefusedWithoutRelationships(CCompilerErrorList& errors) const;

  CDBTable* table_;
  CDBField* field_;
  CBlock* block_;
  FileAddress address_;
  TriggerStru* stru_;
  std::unique_ptr<CDBExecutor> executor_;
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
