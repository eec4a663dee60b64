// A named script run on a record event: after-add and before-delete
// triggers of a table, before- and after-update triggers of a field. The
// object maps its TriggerStru for its whole life; the compiled executor is
// attached by the compiler later.
#pragma once

#include <functional>

#include "platform/utilon/fileaddress.h"
#include "table/tablestru.h"

class CBlock;

namespace qor {

class CDBTable;
class CDBField;
struct TableStorage;

class CDBTrigger {
 public:
  // Takes over the mapping of stru (released by the destructor).
  CDBTrigger(CBlock* block, const FileAddress& address, TriggerStru* stru, CDBTable* table,
             CDBField* field);
  ~CDBTrigger();
  CDBTrigger(const CDBTrigger&) = delete;
  CDBTrigger& operator=(const CDBTrigger&) = delete;

  const WChar* Name() const { return stru_->name; }
  TriggerStru* Stru() const { return stru_; }
  const FileAddress& Addr() const { return address_; }
  CDBTable* Table() const { return table_; }
  CDBField* Field() const { return field_; }
  CDBTrigger* Next() const { return next_; }
  void SetNext(CDBTrigger* next) { next_ = next; }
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
  void BeginAtom();
  void EndAtom();

  CDBTable* table_;
  CDBField* field_;
  CBlock* block_;
  FileAddress address_;
  TriggerStru* stru_;
  CDBTrigger* next_ = nullptr;
};

// Frees a loaded chain of triggers.
void DeleteTriggerChain(CDBTrigger* first);

// Appends a new empty trigger of table (and field, for a field's chain) to
// a stored chain and its loaded list, inside file atoms; markChanged runs
// once the stored head may have changed. Null when the block refuses the
// descriptor.
CDBTrigger* AppendTriggerToChain(const TableStorage& storage, CDBTable* table, CDBField* field,
                                 CDBTrigger*& head, FileAddress& storedHead,
                                 const std::function<void()>& markChanged);
// Unlinks and frees a trigger of that chain; one not in it is ignored.
void RemoveTriggerFromChain(const TableStorage& storage, CDBTrigger*& head,
                            FileAddress& storedHead, CDBTrigger* trigger,
                            const std::function<void()>& markChanged);

}  // namespace qor
